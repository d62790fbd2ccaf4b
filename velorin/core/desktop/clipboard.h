#pragma once
// The system clipboard, as far as the program reads it: its text, or nothing. The window
// shells implement it (platform/); read_text() may be called from any thread except the
// window's own.
#include <string>

namespace velorin::desktop {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's text as UTF-8; empty when it holds no text (an image, say), when it
  // cannot be read, or when there is no window.
  virtual std::string read_text() = 0;
};

}  // namespace velorin::desktop
