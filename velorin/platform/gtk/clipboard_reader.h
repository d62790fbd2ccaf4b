#pragma once
// The desktop clipboard's text through GTK. The window installs one as the process's
// clipboard while it is open (platform/clipboard.h). A read is carried out on the main
// thread and awaited by the calling thread, for at most the reader's time-out: a
// clipboard owner that never answers (a hung program) gives an empty text, not a hang.
#include <chrono>
#include <string>

#include "velorin/platform/clipboard.h"
#include "velorin/platform/gtk/main_thread.h"

namespace velorin::platform::gtk {

inline constexpr std::chrono::milliseconds CLIPBOARD_TIMEOUT{2000};

class ClipboardReader final : public Clipboard {
 public:
  // `main` must outlive every read (the window waits for the page's calls before it goes).
  explicit ClipboardReader(MainThread& main, std::chrono::milliseconds timeout = CLIPBOARD_TIMEOUT)
      : main_(main), timeout_(timeout) {}

  // Any thread but the main one, where it answers empty at once (it cannot wait on itself).
  std::string read_text() override;

 private:
  MainThread& main_;
  std::chrono::milliseconds timeout_;
};

}  // namespace velorin::platform::gtk
