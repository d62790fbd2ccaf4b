#pragma once
// The system clipboard, as far as the program reads it: its text, or nothing.
//
// The window shell installs its implementation when the window opens (the GTK one reads
// through the toolkit on the main thread and waits for the answer) and removes it when
// the window goes; until then, and in tests, the clipboard without a window answers an
// empty text. read_text() may be called from any thread except the window's own.
#include <memory>
#include <string>

namespace velorin::platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's text as UTF-8; empty when it holds no text (an image, say), when it
  // cannot be read, or when there is no window.
  virtual std::string read_text() = 0;
};

// The clipboard when no window is open: always empty, touches nothing.
class NoWindowClipboard final : public Clipboard {
 public:
  std::string read_text() override { return {}; }
};

// Makes `clipboard` the process's clipboard; null puts the no-window one back.
void install_clipboard(std::shared_ptr<Clipboard> clipboard);

// The process's clipboard (never null). Any thread.
std::shared_ptr<Clipboard> current_clipboard();

}  // namespace velorin::platform
