#pragma once
// The Windows clipboard's text. The window installs one as the process's clipboard while
// it is open (platform/clipboard.h). The clipboard is opened from the reading thread
// itself; while another program holds it open, the read tries again for a short while,
// then answers empty rather than wait on a program that may hang.
#include <chrono>
#include <string>

#include "velorin/platform/clipboard.h"

namespace velorin::platform::windows {

inline constexpr std::chrono::milliseconds CLIPBOARD_TIMEOUT{2000};

class ClipboardReader final : public Clipboard {
 public:
  explicit ClipboardReader(std::chrono::milliseconds timeout = CLIPBOARD_TIMEOUT) : timeout_(timeout) {}
  // Any thread.
  std::string read_text() override;

 private:
  std::chrono::milliseconds timeout_;
};

// Puts text on the clipboard (the tests' way to fill it); false when it cannot be opened.
bool write_clipboard_text(const std::string& text);

}  // namespace velorin::platform::windows
