// The floor of a window's start-up: the smallest WebKitGTK window that can do what
// Velorin's must before its page shows a state, which is a GTK window, a web view, a page
// loaded and one message posted from the page's script to the program. It prints
// "webkit-floor first-message" when that message arrives and then waits to be ended, as
// the benchmark ends Velorin.
//
//   build/bench_webkit_floor
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

const char* PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>floor</title></head>
<body><p id="state">starting</p>
<script>
  window.webkit.messageHandlers.floor.postMessage("first");
  document.getElementById("state").textContent = "posted";
</script></body></html>)";

void on_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  static bool told = false;
  if (told) return;
  told = true;
  std::printf("webkit-floor first-message\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::floor", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "floor");
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  g_object_unref(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), PAGE, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
