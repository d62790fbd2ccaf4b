#include "velorin/platform/clipboard.h"

#include <mutex>

namespace velorin::platform {
namespace {

std::mutex clipboard_mutex;

std::shared_ptr<Clipboard>& installed() {
  static std::shared_ptr<Clipboard> clipboard = std::make_shared<NoWindowClipboard>();
  return clipboard;
}

}  // namespace

void install_clipboard(std::shared_ptr<Clipboard> clipboard) {
  if (!clipboard) clipboard = std::make_shared<NoWindowClipboard>();
  std::lock_guard lock(clipboard_mutex);
  installed() = std::move(clipboard);
}

std::shared_ptr<Clipboard> current_clipboard() {
  std::lock_guard lock(clipboard_mutex);
  return installed();
}

}  // namespace velorin::platform
