#include "velorin/platform/gtk/web_window.h"

#include <libsoup/soup.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "velorin/base/file_io.h"
#include "velorin/base/logging.h"
#include "velorin/platform/page_files.h"
#include "velorin/base/version.h"

namespace velorin::platform::gtk {
namespace {

const log::Logger logger("velorin");

std::string error_text(const GError* error) { return error && error->message ? error->message : "unknown error"; }

// A GTK file pattern that matches in any letter case, as the desktop's own dialogs do:
// "*.gpx" becomes "*.[gG][pP][xX]".
std::string any_case_pattern(const std::string& pattern) {
  std::string out;
  for (char c : pattern) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      out += '[';
      out += static_cast<char>(std::tolower(u));
      out += static_cast<char>(std::toupper(u));
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

std::string filter_name(const FileFilter& filter) {
  std::string patterns;
  for (const auto& p : filter.patterns) patterns += (patterns.empty() ? "" : ";") + p;
  return patterns.empty() ? filter.label : filter.label + " (" + patterns + ")";
}

void serve_file(WebKitURISchemeRequest* request, const std::filesystem::path& static_dir) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto file = page_file_for_uri(static_dir, uri ? uri : "");
  std::optional<std::string> body;
  std::error_code ec;
  if (file && std::filesystem::is_regular_file(*file, ec)) body = read_file(*file);

  int status = 200;
  std::string mime;
  if (body) {
    mime = mime_type_for(*file);
  } else {
    status = 404;
    mime = "text/plain";
    body = "Not found";
  }
  GBytes* bytes = g_bytes_new(body->data(), body->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
  webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::string content_type = is_text_type(mime) ? mime + "; charset=utf-8" : mime;
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// An answer of the page's bridge on its way back to the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

void on_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<MainThread::Done> done(static_cast<MainThread::Done*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  if (error) {
    logger.debug("A script in the page failed: {}", error_text(error));
    g_error_free(error);
  }
  if (*done) (*done)();
}

}  // namespace

WebWindow::WebWindow(WindowSpec spec, MainThread& main) : spec_(std::move(spec)), main_(main) {}

WebWindow::~WebWindow() {
  finish();
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(window_);
  }
  if (content_) {
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_unref(content_);
  }
  if (context_) {
    g_signal_handlers_disconnect_by_data(context_, this);
    g_object_unref(context_);
  }
}

// ---- Window operations, from any thread ----

void WebWindow::evaluate_script(const std::string& script) {
  if (main_.is_main_thread()) {
    run_script(script, nullptr);
    return;
  }
  main_.run_and_wait([this, script](MainThread::Done done) { run_script(script, std::move(done)); });
}

void WebWindow::run_script(const std::string& script, MainThread::Done done) {
  if (!view_) {
    if (done) done();
    return;
  }
  if (!loaded_) {
    after_load_.push_back([this, script, done = std::move(done)]() mutable { run_script(script, std::move(done)); });
    return;
  }
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, on_evaluated, new MainThread::Done(std::move(done)));
}

std::vector<std::string> WebWindow::open_file_dialog(const std::vector<FileFilter>& filters, bool allow_multiple) {
  auto chosen = main_.call<std::vector<std::string>>([this, filters, allow_multiple]() -> std::vector<std::string> {
    if (!window_) return {};
    GtkWidget* dialog = file_dialog(GTK_FILE_CHOOSER_ACTION_OPEN, filters);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), allow_multiple);
    std::vector<std::string> paths;
    if (run_dialog(dialog) == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
      for (GSList* f = files; f; f = f->next) {
        paths.emplace_back(static_cast<char*>(f->data));
        g_free(f->data);
      }
      g_slist_free(files);
    }
    gtk_widget_destroy(dialog);
    return paths;
  });
  return chosen.value_or(std::vector<std::string>{});
}

std::optional<std::string> WebWindow::save_file_dialog(const std::string& suggested_name,
                                                       const std::vector<FileFilter>& filters) {
  auto chosen = main_.call<std::optional<std::string>>([this, suggested_name, filters]() -> std::optional<std::string> {
    if (!window_) return std::nullopt;
    GtkWidget* dialog = file_dialog(GTK_FILE_CHOOSER_ACTION_SAVE, filters);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    if (!suggested_name.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), suggested_name.c_str());
    std::optional<std::string> path;
    if (run_dialog(dialog) == GTK_RESPONSE_ACCEPT) {
      if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        path = name;
        g_free(name);
      }
    }
    gtk_widget_destroy(dialog);
    return path;
  });
  return chosen.value_or(std::nullopt);
}

GtkWidget* WebWindow::file_dialog(GtkFileChooserAction action, const std::vector<FileFilter>& filters) {
  bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(save ? "Save" : "Open", GTK_WINDOW(window_), action, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT,
                                                  nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  bool first = true;
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, filter_name(f).c_str());
    for (const auto& p : f.patterns) gtk_file_filter_add_pattern(filter, any_case_pattern(p).c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);  // takes the floating reference
    if (first) gtk_file_chooser_set_filter(GTK_FILE_CHOOSER(dialog), filter);
    first = false;
  }
  return dialog;
}

int WebWindow::run_dialog(GtkWidget* dialog) {
  active_dialog_ = dialog;
  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  active_dialog_ = nullptr;
  return response;
}

std::vector<ScreenSize> WebWindow::screens() {
  return main_.call<std::vector<ScreenSize>>(monitor_sizes).value_or(std::vector<ScreenSize>{});
}

std::vector<ScreenSize> monitor_sizes() {
  std::vector<ScreenSize> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  auto add = [&out](GdkMonitor* monitor) {
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    out.push_back({area.width, area.height});
  };
  if (primary) add(primary);
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (monitor && monitor != primary) add(monitor);
  }
  return out;
}

// ---- Building the window, main thread ----

void WebWindow::build(const LoopOptions& options, bool automation, GtkApplication* application, Handlers handlers) {
  handlers_ = std::move(handlers);
  debug_ = options.debug;

  WebKitWebsiteDataManager* data = nullptr;
  if (options.private_mode || options.storage_dir.empty()) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    std::error_code ec;
    std::filesystem::create_directories(options.storage_dir, ec);
    std::string base = options.storage_dir.string();
    std::string cache = (options.storage_dir / "cache").string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(),
                                           nullptr);
  }
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context_, PAGE_SCHEME, on_uri_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, PAGE_SCHEME);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, PAGE_SCHEME);
  if (automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  content_ = webkit_user_content_manager_new();
  std::string script = bridge_user_script();
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, user_script);
  webkit_user_script_unref(user_script);
  if (!spec_.text_select) {
    std::string css = no_text_selection_style();
    WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(css.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                              WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(content_, sheet);
    webkit_user_style_sheet_unref(sheet);
  }
  std::string signal = std::string("script-message-with-reply-received::") + BRIDGE_HANDLER_NAME;
  g_signal_connect(content_, signal.c_str(), G_CALLBACK(on_script_message), this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_, BRIDGE_HANDLER_NAME,
                                                                               nullptr)) {
    throw WindowFailure("the page's bridge could not be registered");
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, options.debug);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, options.debug);
  if (!options.hardware_acceleration) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_,
                                       "settings", settings, "is-controlled-by-automation", automation, nullptr));
  g_object_unref(settings);

  GdkRGBA background;
  if (!gdk_rgba_parse(&background, spec_.background.c_str())) gdk_rgba_parse(&background, "#000000");
  webkit_web_view_set_background_color(view_, &background);

  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
  g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  if (application) gtk_window_set_application(window, application);
  gtk_window_set_title(window, spec_.title.c_str());
  gtk_window_set_default_size(window, spec_.width, spec_.height);
  GdkGeometry hints{};
  hints.min_width = spec_.min_width;
  hints.min_height = spec_.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (spec_.maximized) gtk_window_maximize(window);

  GtkCssProvider* css = gtk_css_provider_new();
  std::string window_css = "window { background-color: " + spec_.background + "; }";
  if (gtk_css_provider_load_from_data(css, window_css.c_str(), -1, nullptr)) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  g_object_unref(css);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "map", G_CALLBACK(on_map), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

  pool_ = std::make_unique<BridgePool>(BRIDGE_THREADS);

  webkit_web_view_load_uri(view_, page_uri(spec_.page).c_str());
  gtk_widget_show_all(window_);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}

void WebWindow::close() {
  if (window_) gtk_window_close(GTK_WINDOW(window_));
}

void WebWindow::present() {
  if (window_) gtk_window_present(GTK_WINDOW(window_));
}

bool WebWindow::set_icon(const std::string& file) {
  if (!window_) return false;
  GList* icons = nullptr;
  for (int size : {32, 16}) {
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_size(file.c_str(), size, size, &error);
    if (pixbuf) {
      icons = g_list_append(icons, pixbuf);
    } else {
      logger.debug("Icon {} at {} pixels: {}", file, size, error_text(error));
      g_clear_error(&error);
    }
  }
  if (!icons) return false;
  gtk_window_set_icon_list(GTK_WINDOW(window_), icons);
  g_list_free_full(icons, g_object_unref);
  return true;
}

void WebWindow::finish() {
  main_.close();
  if (pool_) pool_->stop();
}

void WebWindow::run_closing() {
  if (closing_done_) return;
  closing_done_ = true;
  // From here on the page takes no more scripts and waiting threads go on.
  main_.close();
  after_load_.clear();
  if (active_dialog_) gtk_dialog_response(GTK_DIALOG(active_dialog_), GTK_RESPONSE_CANCEL);
  if (handlers_.closing) {
    try {
      handlers_.closing();
    } catch (...) {
      logger.exception(std::current_exception(), "The closing handler failed");
    }
  }
}

void WebWindow::page_loaded() {
  loaded_ = true;
  ever_loaded_ = true;
  auto waiting = std::move(after_load_);
  after_load_.clear();
  for (auto& run : waiting) run();
}

// ---- Signals, main thread ----

void WebWindow::on_uri_scheme(WebKitURISchemeRequest* request, gpointer self) {
  serve_file(request, static_cast<WebWindow*>(self)->spec_.static_dir);
}

gboolean WebWindow::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  const char* uri = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
  if (!uri || !is_page_uri(uri)) {
    // Only the program's own page may call; anything else never reaches a command.
    webkit_script_message_reply_return_error_message(reply, "Not allowed");
    return TRUE;
  }
  if (!self->pool_ || self->main_.closed()) {
    webkit_script_message_reply_return_error_message(reply, "The window is closing");
    return TRUE;
  }
  json message;
  if (char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0)) {
    message = json::parse(text, nullptr, false);
    g_free(text);
  }
  auto pending = std::make_shared<PendingReply>(
      PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))});
  MainThread& main = self->main_;
  BridgeCall call = self->spec_.bridge;
  // The pool's threads end before the main-thread gate goes away (finish()).
  self->pool_->post([&main, call, message = std::move(message), pending] {
    json envelope;
    if (call) {
      envelope = run_bridge_message(call, message.is_discarded() ? json() : message);
    } else {
      envelope = json{{"status", 503}, {"data", {{"detail", "The bridge is not ready."}}}};
    }
    std::string text = envelope.dump(-1, ' ', true, json::error_handler_t::replace);
    // Answered on the main thread, where the page's script context lives. After the
    // window has closed the answer is dropped, and only the references are let go.
    main.post([pending, text = std::move(text)](bool window_closed) {
      if (!window_closed) {
        JSCValue* result = jsc_value_new_string(pending->context, text.c_str());
        webkit_script_message_reply_return_value(pending->reply, result);
        g_object_unref(result);
      }
      webkit_script_message_reply_unref(pending->reply);
      g_object_unref(pending->context);
    });
  });
  return TRUE;
}

void WebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (event == WEBKIT_LOAD_STARTED) self->loaded_ = false;
  if (event == WEBKIT_LOAD_FINISHED) self->page_loaded();
}

gboolean WebWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  if (!g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) &&
      !g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
    logger.warning("The page {} did not load: {}", uri ? uri : "", error_text(error));
  }
  return FALSE;
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* address = request ? webkit_uri_request_get_uri(request) : nullptr;
  std::string uri = address ? address : "";
  bool by_user = webkit_navigation_action_is_user_gesture(action) ||
                 webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  switch (navigation_verdict(uri, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION, by_user)) {
    case NavigationVerdict::Show:
      webkit_policy_decision_use(decision);
      return TRUE;
    case NavigationVerdict::OpenInBrowser:
      if (self->window_) {
        GError* error = nullptr;
        if (!gtk_show_uri_on_window(GTK_WINDOW(self->window_), uri.c_str(), GDK_CURRENT_TIME, &error)) {
          logger.warning("Could not open {}: {}", uri, error_text(error));
          g_clear_error(&error);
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
  return FALSE;
}

void WebWindow::on_map(GtkWidget*, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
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
  self->window_ = nullptr;
  self->view_ = nullptr;
  if (self->handlers_.destroyed) self->handlers_.destroyed();
}

void WebWindow::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Velorin");
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(VERSION, "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}

WebKitWebView* WebWindow::on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<WebWindow*>(data)->view_;
}

}  // namespace velorin::platform::gtk
