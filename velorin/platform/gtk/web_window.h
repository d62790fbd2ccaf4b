#pragma once
// The main window on GTK 3 and WebKitGTK: a GtkWindow holding one web view on the page,
// served from the static folder through the velorin:// scheme, with the page's bridge
// (script_bridge.h).
//
// The public Window operations may be called from any thread; they are carried out on
// the main thread and return once done, or at once after the window has closed. The
// rest runs on the main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "velorin/platform/gtk/automation.h"
#include "velorin/platform/gtk/file_dialogs.h"
#include "velorin/platform/gtk/glib_handles.h"
#include "velorin/platform/gtk/main_thread.h"
#include "velorin/platform/gtk/script_bridge.h"
#include "velorin/platform/window.h"
#include "velorin/platform/window_shell.h"

namespace velorin::platform::gtk {

class WebWindow final : public Window {
 public:
  struct Handlers {
    std::function<void()> closing;   // once, before the window goes
    std::function<void()> shown;     // once, when first mapped
    std::function<void()> destroyed; // the window is gone
  };

  WebWindow(WindowSpec spec, MainThread& main);
  ~WebWindow() override;
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  // Window, from any thread.
  void evaluate_script(const std::string& script) override;
  std::vector<std::string> open_file_dialog(const std::vector<FileFilter>& filters, bool allow_multiple) override;
  std::optional<std::string> save_file_dialog(const std::string& suggested_name,
                                              const std::vector<FileFilter>& filters) override;
  std::optional<std::string> choose_folder_dialog(const std::string& title) override;
  std::vector<ScreenSize> screens() override;

  // Main thread from here on.

  // Creates the web context, the view and the window, starts loading the page and shows
  // the window. `application` may be null. Throws WindowFailure.
  void build(const LoopOptions& options, bool automation, GtkApplication* application, Handlers handlers);

  // Closes the window as the user would (the closing handler runs).
  void close();
  void present();
  bool set_icon(const std::string& file);
  bool is_open() const { return window_ != nullptr; }

  // After the loop: waits for the page's calls still running and drops the rest.
  void finish();

  // Set when the web view could not show the page at all (its process ended before the
  // page loaded).
  const std::optional<std::string>& failure() const { return failure_; }

  GtkWindow* gtk_window() const { return window_ ? GTK_WINDOW(window_.get()) : nullptr; }
  WebKitWebView* web_view() const { return view_; }

 private:
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer self);
  static void on_view_close(WebKitWebView*, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_map(GtkWidget*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);

  void make_context(const LoopOptions& options, bool automation);
  void make_view(const LoopOptions& options, bool automation);
  void make_window(GtkApplication* application);
  bool shows_own_page() const;
  void run_script(const std::string& script, MainThread::Done done);
  void run_closing();
  void page_loaded();

  WindowSpec spec_;
  MainThread& main_;
  Handlers handlers_;

  // Let go in the reverse order: the window (and the view inside it) first, the web
  // context last.
  GObjectPtr<WebKitWebContext> context_;
  std::unique_ptr<Automation> automation_;
  std::unique_ptr<ScriptBridge> bridge_;
  WidgetPtr window_;                // released, not destroyed, when GTK destroys it
  WebKitWebView* view_ = nullptr;   // inside window_, gone with it
  FileDialogs dialogs_;

  bool debug_ = false;
  bool closing_done_ = false;
  bool shown_done_ = false;
  bool loaded_ = false;        // the current page has finished loading
  bool ever_loaded_ = false;
  bool clipboard_installed_ = false;
  std::vector<std::function<void()>> after_load_;
  std::optional<std::string> failure_;
};

}  // namespace velorin::platform::gtk
