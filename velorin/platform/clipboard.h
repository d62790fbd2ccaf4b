#pragma once
// The process's clipboard. The window shell installs its implementation when the window
// opens (the GTK one reads through the toolkit on the main thread and waits for the
// answer) and removes it when the window goes; until then, and in tests, the clipboard
// without a window answers an empty text.
#include <memory>
#include <string>

#include "velorin/core/desktop/clipboard.h"

namespace velorin::platform {

using desktop::Clipboard;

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
