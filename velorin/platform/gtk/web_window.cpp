/*
 * Runs the program's page in a WebKit view inside a GTK window. build() makes the context, bridge,
 * view and window in that order, since each needs something made before it, and then starts the
 * load. Calls from other threads reach the view through MainThread, and scripts wait in
 * after_load_ while no page is loaded. Closing comes through the delete event or straight through
 * destroy; both lead to run_closing(), which ends the waits before the closing handler runs. After
 * destroy, window_ and view_ are null, and the operations check for that.
 */
#include "velorin/platform/gtk/web_window.h"

#include <filesystem>
#include <system_error>

#include "velorin/base/logging.h"
#include "velorin/platform/clipboard.h"
#include "velorin/platform/gtk/clipboard_reader.h"
#include "velorin/platform/gtk/monitors.h"
#include "velorin/platform/gtk/page_scheme.h"
#include "velorin/platform/page_files.h"

namespace velorin::platform::gtk {
namespace {

const log::Logger logger("velorin");

// Runs on the main thread when WebKit has finished with the script. A script that failed is only
// logged, and `done` is called all the same, or the thread in evaluate_script() would wait until
// the window closes. The script's value is dropped.
void on_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<MainThread::Done> done(static_cast<MainThread::Done*>(data));
  GErrorOut error;
  GObjectPtr<JSCValue> value(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, error.out()));
  if (error) logger.debug("A script in the page failed: {}", error.message());
  // Empty when the script came from the main thread, where nobody waits.
  if (*done) (*done)();
}

}  // namespace

WebWindow::WebWindow(WindowSpec spec, MainThread& main) : spec_(std::move(spec)), main_(main) {}

WebWindow::~WebWindow() {
  // Must come first: it stops the bridge's threads while the members they may use still exist.
  finish();
  // Nothing of ours runs while the window and the view go.
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_.get(), this);
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
  }
}

// ---- Window operations, from any thread ----

void WebWindow::evaluate_script(const std::string& script) {
  // The main thread can't wait for a result that its own loop delivers, so here the script is only
  // started, or queued until the page has loaded.
  if (main_.is_main_thread()) {
    run_script(script, nullptr);
    return;
  }
  main_.run_and_wait([this, script](MainThread::Done done) { run_script(script, std::move(done)); });
}

// Ends in one of three ways: without a view `done` is called at once, before the load the script
// is queued, otherwise WebKit gets it and on_evaluated calls `done`.
void WebWindow::run_script(const std::string& script, MainThread::Done done) {
  if (!view_) {
    if (done) done();
    return;
  }
  if (!loaded_) {
    // The queued entry comes back through run_script(), so the view and the load state are checked
    // afresh when it runs.
    after_load_.push_back([this, script, done = std::move(done)]() mutable { run_script(script, std::move(done)); });
    return;
  }
  // The callback takes `done` back.
  auto waiting = std::make_unique<MainThread::Done>(std::move(done));
  // The length is passed along, so the script is not cut at a null character. `waiting` is
  // released to on_evaluated, which deletes it even when the function inside is empty.
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, on_evaluated, waiting.release());
}

std::vector<std::string> WebWindow::open_file_dialog(const std::vector<FileFilter>& filters, bool allow_multiple) {
  // The filters are captured by value because close() can send the calling thread on while the
  // task is still queued. A closed window and a missing one both give an empty list.
  auto chosen = main_.call<std::vector<std::string>>([this, filters, allow_multiple]() -> std::vector<std::string> {
    if (!window_) return {};
    return dialogs_.open(gtk_window(), filters, allow_multiple);
  });
  return chosen.value_or(std::vector<std::string>{});
}

std::optional<std::string> WebWindow::save_file_dialog(const std::string& suggested_name,
                                                       const std::vector<FileFilter>& filters) {
  // Two optionals are nested here: the outer one is empty when the window closed first, the inner
  // one when the dialog gave no file. value_or folds both into nullopt.
  auto chosen = main_.call<std::optional<std::string>>([this, suggested_name, filters]() -> std::optional<std::string> {
    if (!window_) return std::nullopt;
    return dialogs_.save(gtk_window(), suggested_name, filters);
  });
  return chosen.value_or(std::nullopt);
}

std::optional<std::string> WebWindow::choose_folder_dialog(const std::string& title) {
  auto chosen = main_.call<std::optional<std::string>>([this, title]() -> std::optional<std::string> {
    if (!window_) return std::nullopt;
    return dialogs_.choose_folder(gtk_window(), title);
  });
  return chosen.value_or(std::nullopt);
}

std::vector<ScreenSize> WebWindow::screens() {
  return main_.call<std::vector<ScreenSize>>(monitor_sizes).value_or(std::vector<ScreenSize>{});
}

// ---- Building the window, main thread ----

void WebWindow::build(const LoopOptions& options, bool automation, GtkApplication* application, Handlers handlers) {
  handlers_ = std::move(handlers);
  debug_ = options.debug;
  make_context(options, automation);
  // The bridge asks shows_own_page() at each message, so the answer follows the page shown at that
  // moment. It is made before the view, which takes its content manager at construction.
  bridge_ = std::make_unique<ScriptBridge>(spec_.bridge, main_, spec_.text_select, [this] { return shows_own_page(); });
  make_view(options, automation);
  make_window(application);
  // The page's clipboard scan reads the desktop's clipboard while the window is open.
  install_clipboard(std::make_shared<ClipboardReader>(main_));
  // Tells finish() that there is a clipboard reader to take out; if build() threw earlier,
  // finish() leaves the installed clipboard alone.
  clipboard_installed_ = true;
  webkit_web_view_load_uri(view_, page_uri(spec_.page).c_str());
  gtk_widget_show_all(window_.get());
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}

void WebWindow::make_context(const LoopOptions& options, bool automation) {
  GObjectPtr<WebKitWebsiteDataManager> data;
  // Without a storage folder there is nowhere to keep data, so the session is held in memory just
  // as in private mode.
  if (options.private_mode || options.storage_dir.empty()) {
    data.reset(webkit_website_data_manager_new_ephemeral());
  } else {
    std::error_code ec;
    std::filesystem::create_directories(options.storage_dir, ec);
    std::string base = options.storage_dir.string();
    std::string cache = (options.storage_dir / "cache").string();
    // Cached files go in a subfolder: with storage in /data/web the cache is /data/web/cache. The
    // property list must end with nullptr.
    data.reset(webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                               cache.c_str(), nullptr));
  }
  context_.reset(webkit_web_context_new_with_website_data_manager(data.get()));
  register_page_scheme(context_.get(), spec_.static_dir, spec_.content_policy);
  // The view does not exist yet, so automation gets a function that reads view_ when asked rather
  // than the pointer itself.
  if (automation) automation_ = std::make_unique<Automation>(context_.get(), [this] { return view_; });
}

void WebWindow::make_view(const LoopOptions& options, bool automation) {
  GObjectPtr<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), options.debug);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), options.debug);
  // Only switching acceleration off is written; otherwise WebKit's own default policy stays.
  if (!options.hardware_acceleration) {
    webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  // A floating reference: the window takes it in make_window().
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager",
                                       bridge_->content_manager(), "settings", settings.get(),
                                       "is-controlled-by-automation", automation, nullptr));

  GdkRGBA background;
  // A colour GDK can't parse becomes black, so `background` is filled in before its use below.
  if (!gdk_rgba_parse(&background, spec_.background.c_str())) gdk_rgba_parse(&background, "#000000");
  webkit_web_view_set_background_color(view_, &background);

  // All handlers are connected before build() starts the load, so its first events are not missed.
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
  g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
}

void WebWindow::make_window(GtkApplication* application) {
  window_.reset(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWindow* window = gtk_window();
  // A window attached to the application keeps it running until the window is gone.
  if (application) gtk_window_set_application(window, application);
  gtk_window_set_title(window, spec_.title.c_str());
  gtk_window_set_default_size(window, spec_.width, spec_.height);
  GdkGeometry hints{};
  hints.min_width = spec_.min_width;
  hints.min_height = spec_.min_height;
  // GTK reads only the fields named by the flag, so the zeroed rest of `hints` sets no other
  // limit.
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (spec_.maximized) gtk_window_maximize(window);

  GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
  // A background of #202020 gives "window { background-color: #202020; }". Text that GTK can't
  // parse adds no provider, and the theme's colour stays.
  std::string window_css = "window { background-color: " + spec_.background + "; }";
  if (gtk_css_provider_load_from_data(css.get(), window_css.c_str(), -1, nullptr)) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_.get()), GTK_STYLE_PROVIDER(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }

  // The container takes the view's floating reference. From here view_ is a borrowed pointer,
  // valid until on_destroy clears it.
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
  g_signal_connect(window_.get(), "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_.get(), "map", G_CALLBACK(on_map), this);
  g_signal_connect(window_.get(), "destroy", G_CALLBACK(on_destroy), this);
}

// False without a view or an address, so the bridge refuses calls in both cases.
bool WebWindow::shows_own_page() const {
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return uri && is_page_uri(uri);
}

void WebWindow::close() {
  // gtk_window_close() raises the delete event, so closing from code takes the same way through
  // run_closing() as the user's close button.
  if (window_) gtk_window_close(gtk_window());
}

void WebWindow::present() {
  if (window_) gtk_window_present(gtk_window());
}

// Loads the file at two sizes and is content with one: if only the 16 pixel load fails, the 32
// pixel icon is set and the result is true. False means no window or no size that loaded, and the
// old icons stay.
bool WebWindow::set_icon(const std::string& file) {
  if (!window_) return false;
  std::vector<GObjectPtr<GdkPixbuf>> pixbufs;
  for (int size : {32, 16}) {
    GErrorOut error;
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_file_at_size(file.c_str(), size, size, error.out()));
    if (pixbuf) {
      pixbufs.push_back(std::move(pixbuf));
    } else {
      logger.debug("Icon {} at {} pixels: {}", file, size, error.message());
    }
  }
  if (pixbufs.empty()) return false;
  Owned<GList, g_list_free> icons;  // lends the pixbufs, in their order
  // Prepending in reverse restores the order: 16 goes in first, then 32 before it, giving 32, 16.
  // release() hands over the old head and reset() keeps the new one, so the list has one owner
  // throughout.
  for (auto it = pixbufs.rbegin(); it != pixbufs.rend(); ++it) icons.reset(g_list_prepend(icons.release(), it->get()));
  gtk_window_set_icon_list(gtk_window(), icons.get());
  return true;
}

void WebWindow::finish() {
  // Closing has to come before stop(): stop() waits for running bridge calls, and one of them may
  // itself be waiting for this thread. Closing wakes it; in the other order both would wait for
  // each other.
  main_.close();
  if (bridge_) bridge_->stop();
  // Reads still running hold their reader; later ones find the empty clipboard.
  if (clipboard_installed_) install_clipboard(nullptr);
  clipboard_installed_ = false;
}

// Reached from the delete event and again from destroy. The flag is set before the handler runs,
// so a close started by the handler itself does not run it twice.
void WebWindow::run_closing() {
  if (closing_done_) return;
  closing_done_ = true;
  // From here on the page takes no more scripts and waiting threads go on.
  main_.close();
  // The dropped scripts' `done` functions are not called; their threads were already woken by
  // close() above.
  after_load_.clear();
  dialogs_.cancel();
  if (handlers_.closing) {
    // An exception must not pass through GTK's C code, which called us.
    try {
      handlers_.closing();
    } catch (...) {
      logger.exception(std::current_exception(), "The closing handler failed");
    }
  }
}

void WebWindow::page_loaded() {
  // Set before the queue runs, or run_script() would put each script straight back into it.
  loaded_ = true;
  ever_loaded_ = true;
  // The queue is moved out first because a script run from the loop may be queued again, and
  // growing the vector being walked would break the loop.
  auto waiting = std::move(after_load_);
  after_load_.clear();
  for (auto& run : waiting) run();
}

// ---- Signals, main thread ----

void WebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  // A reload or a new page sends scripts back to the queue until that load has finished.
  if (event == WEBKIT_LOAD_STARTED) self->loaded_ = false;
  if (event == WEBKIT_LOAD_FINISHED) self->page_loaded();
}

gboolean WebWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  // Cancelled loads and loads stopped by a policy decision, such as those on_decide_policy
  // ignores, are expected and not logged.
  if (!g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) &&
      !g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
    logger.warning("The page {} did not load: {}", uri ? uri : "", error_message(error));
  }
  return FALSE;
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  // Other decisions, such as those on responses, are left to WebKit's default handling by
  // returning FALSE.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* address = request ? webkit_uri_request_get_uri(request) : nullptr;
  std::string uri = address ? address : "";
  // Counts as the user's doing if there was a gesture or the navigation is a link click; the
  // verdict depends on it.
  bool by_user = webkit_navigation_action_is_user_gesture(action) ||
                 webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  switch (navigation_verdict(uri, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION, by_user)) {
    case NavigationVerdict::Show:
      webkit_policy_decision_use(decision);
      return TRUE;
    case NavigationVerdict::OpenInBrowser:
      // Whether or not the browser opens, control leaves the switch and the decision is ignored,
      // so the address is not loaded in this window.
      if (self->window_) {
        GErrorOut error;
        if (!gtk_show_uri_on_window(self->gtk_window(), uri.c_str(), GDK_CURRENT_TIME, error.out())) {
          logger.warning("Could not open {}: {}", uri, error.message());
        }
      }
      break;
    case NavigationVerdict::Refuse:
      logger.warning("Refused to show {} in the window", uri);
      break;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void WebWindow::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                          gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED           ? "it crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it used too much memory"
                                                                       : "it was ended";
  self->loaded_ = false;
  // With no load ever finished, the reason is kept in failure_ and the window closes; a reload
  // here could crash and repeat without end. Later on, the page is reloaded and scripts queue
  // meanwhile, as loaded_ is false.
  if (!self->ever_loaded_) {
    self->failure_ = std::string("the web view's process ended before the page loaded: ") + why;
    logger.error("The web view's process ended before the page loaded: {}", why);
    self->close();
    return;
  }
  logger.warning("The web view's process ended ({}); loading the page again", why);
  webkit_web_view_reload(view);
}

gboolean WebWindow::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                    gpointer data) {
  // The page's own menu only; the web view's (back, reload, inspect) in debug mode.
  return static_cast<WebWindow*>(data)->debug_ ? FALSE : TRUE;
}

void WebWindow::on_view_close(WebKitWebView*, gpointer data) { static_cast<WebWindow*>(data)->close(); }

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<WebWindow*>(data)->run_closing();
  // FALSE lets GTK go on to destroy the window, which leads to on_destroy.
  return FALSE;
}

void WebWindow::on_map(GtkWidget*, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  // A window is mapped again when it is shown after being hidden; only the first time counts as
  // shown.
  if (self->shown_done_) return;
  self->shown_done_ = true;
  if (self->handlers_.shown) {
    try {
      self->handlers_.shown();
    } catch (...) {
      logger.exception(std::current_exception(), "The shown handler failed");
    }
  }
}

void WebWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  // A window destroyed without a delete event (the program itself closing it) still runs
  // the closing handler once.
  self->run_closing();
  // GTK is destroying the window (and the view inside it): let it go without a second destroy.
  (void)self->window_.release();
  // A script task still arriving now finds no view and calls its `done` at once. The destroyed
  // handler runs last, when both pointers are already cleared.
  self->view_ = nullptr;
  if (self->handlers_.destroyed) self->handlers_.destroyed();
}

}  // namespace velorin::platform::gtk
