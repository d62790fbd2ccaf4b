/*
 * Carries the application's GTK window from start to exit. acquire_single_instance() comes first,
 * since it opens the display that later calls test for; create_window() then makes the window, and
 * run() builds it, spins the main loop and cleans up. A second launch finds the registered
 * application over D-Bus, asks it to present its window and reports false.
 */
#include "velorin/platform/gtk/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "velorin/base/logging.h"
#include "velorin/platform/gtk/glib_handles.h"
#include "velorin/platform/gtk/main_thread.h"
#include "velorin/platform/gtk/monitors.h"
#include "velorin/platform/gtk/web_window.h"

namespace velorin::platform::gtk {
namespace {

const log::Logger logger("velorin");

// An empty variable counts as unset, and DISPLAY is named first: with DISPLAY=":0" the text ends
// in ":0" even if WAYLAND_DISPLAY is set too.
std::string display_problem() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!x11 || !*x11) && (!wayland || !*wayland)) return "no display to open (DISPLAY and WAYLAND_DISPLAY are not set)";
  std::string name = x11 && *x11 ? x11 : wayland;
  return "cannot open the display " + name;
}

class GtkShell final : public WindowShell {
 public:
  explicit GtkShell(ShellIdentity identity) : identity_(std::move(identity)) {
    if (!identity_.automation) {
      // WebKit would open its remote inspector's listener when these are set; only an
      // automation run (started by WebKitWebDriver) may have one.
      ::unsetenv("WEBKIT_INSPECTOR_SERVER");
      ::unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    }
    g_set_prgname("velorin");
    g_set_application_name(identity_.name.c_str());
  }

  ~GtkShell() override {
    // Closed before the window goes, while the window, which was built with main_, still exists.
    main_.close();
    window_.reset();
    release_application();
  }

  bool acquire_single_instance() override {
    display_ = gtk_init_check(nullptr, nullptr);
    // Without a display there is no window to find or to show; run() reports the failure.
    if (!display_) return true;
    // An automation run must get a window of its own, not hand over to an instance already open.
    GApplicationFlags flags = identity_.automation ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
    application_.reset(gtk_application_new(identity_.application_id.c_str(), flags));
    GApplication* application = G_APPLICATION(application_.get());
    g_signal_connect(application, "activate", G_CALLBACK(on_activate), this);
    GErrorOut error;
    if (!g_application_register(application, nullptr, error.out())) {
      logger.warning("Running without the single-instance check: {}",
                     error && error.get()->message ? error.get()->message : "");
      // Leaves application_ null, so run() later builds the window without an application.
      release_application();
      return true;
    }
    if (g_application_get_is_remote(application)) {
      // The running instance presents its window.
      g_application_activate(application);
      if (GDBusConnection* bus = g_application_get_dbus_connection(application)) {
        // Activation is only queued on the bus; a caller that exits on false could otherwise end
        // the process before the message is sent.
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      }
      return false;
    }
    return true;
  }

  std::vector<ScreenSize> screens() override {
    if (!display_) throw WindowFailure(display_problem());
    if (!gdk_display_get_default()) throw WindowFailure(display_problem());
    return monitor_sizes();
  }

  Window& create_window(WindowSpec spec) override {
    // The returned reference lasts until the next create_window() or the end of the shell.
    window_ = std::make_unique<WebWindow>(std::move(spec), main_);
    return *window_;
  }

  void on_closing(std::function<void()> handler) override { closing_ = std::move(handler); }
  void on_shown(std::function<void()> handler) override { shown_ = std::move(handler); }

  bool set_icon(const std::filesystem::path& file) override { return window_ && window_->set_icon(file.string()); }

  void run(const LoopOptions& options) override {
    if (!window_) throw WindowFailure("no window was created");
    if (!display_) {
      main_.close();
      throw WindowFailure(display_problem());
    }
    WebWindow::Handlers handlers;
    // The handlers are copied here, so one set after run() has started does not reach this window.
    handlers.closing = closing_;
    handlers.shown = shown_;
    handlers.destroyed = [] { gtk_main_quit(); };
    try {
      window_->build(options, identity_.automation, application_.get(), std::move(handlers));
    } catch (...) {
      window_->finish();
      throw;
    }
    guint interrupt = g_unix_signal_add(SIGINT, on_stop_signal, this);
    guint terminate = g_unix_signal_add(SIGTERM, on_stop_signal, this);
    // If the window already closed during the build, its quit request came before the loop and
    // could not end it, so the loop is not entered.
    if (window_->is_open()) gtk_main();
    // The signal sources stay installed after firing, so they have to be removed by their ids
    // before `this` can go.
    g_source_remove(interrupt);
    g_source_remove(terminate);
    // Let the session know at once that this instance is gone, then wait for the page's
    // calls still running.
    release_application();
    window_->finish();
    // Thrown last, so the application and the window are already wound up when the caller sees the
    // failure.
    if (window_->failure()) throw WindowFailure(*window_->failure());
  }

  void show_message(const std::string& title, const std::string& text) override {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
    std::fflush(stderr);
    // The text has already gone to stderr. An automation run has nobody to press OK, and the modal
    // dialog would block it.
    if (!display_ || identity_.automation) return;
    WidgetPtr dialog(
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text.c_str()));
    gtk_window_set_title(GTK_WINDOW(dialog.get()), title.c_str());
    gtk_dialog_run(GTK_DIALOG(dialog.get()));
  }

 private:
  static void on_activate(GApplication*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    // Activation may arrive before create_window(), when there is nothing to present yet.
    if (self->window_) self->window_->present();
  }

  // GLib calls this from the main loop, not inside the signal handler, so it may use GTK freely.
  static gboolean on_stop_signal(gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    // Closed as the user would close it, so the device gets its real location back.
    if (self->window_ && self->window_->is_open()) self->window_->close();
    else gtk_main_quit();
    return G_SOURCE_CONTINUE;
  }

  // Called after a failed registration, at the end of run() and from the destructor; later calls
  // find null and do nothing. The handler goes first because GTK may hold further references to
  // the application, and its data is this shell.
  void release_application() {
    if (!application_) return;
    g_signal_handlers_disconnect_by_data(application_.get(), this);
    application_.reset();
  }

  ShellIdentity identity_;
  MainThread main_;
  // Set only by acquire_single_instance(); while false, screens() and run() throw.
  bool display_ = false;
  GObjectPtr<GtkApplication> application_;
  std::unique_ptr<WebWindow> window_;
  std::function<void()> closing_;
  std::function<void()> shown_;
};

}  // namespace

std::unique_ptr<WindowShell> make_shell(const ShellIdentity& identity) { return std::make_unique<GtkShell>(identity); }

}  // namespace velorin::platform::gtk
