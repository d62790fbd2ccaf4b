#include "velorin/platform/gtk/clipboard_reader.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace velorin::platform::gtk {
namespace {

// Shared by the waiting thread and the main thread's answer, which may come after the
// waiter has given up.
struct Answer {
  std::mutex mutex;
  std::condition_variable ready;
  bool done = false;
  std::string text;

  void give(const char* value) {
    {
      std::lock_guard lock(mutex);
      if (value) text = value;
      done = true;
    }
    ready.notify_all();
  }
};

void on_text(GtkClipboard*, const gchar* text, gpointer data) {
  std::unique_ptr<std::shared_ptr<Answer>> answer(static_cast<std::shared_ptr<Answer>*>(data));
  (*answer)->give(text);
}

}  // namespace

std::string ClipboardReader::read_text() {
  if (main_.is_main_thread() || main_.closed()) return {};
  auto answer = std::make_shared<Answer>();
  main_.post([answer](bool closed) {
    GdkDisplay* display = closed ? nullptr : gdk_display_get_default();
    if (!display) {
      answer->give(nullptr);
      return;
    }
    GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
    // The request owns a reference to the answer until its callback runs.
    gtk_clipboard_request_text(clipboard, on_text, new std::shared_ptr<Answer>(answer));
  });
  std::unique_lock lock(answer->mutex);
  answer->ready.wait_for(lock, timeout_, [&] { return answer->done; });
  return answer->done ? answer->text : std::string();
}

}  // namespace velorin::platform::gtk
