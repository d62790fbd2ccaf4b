/*
 * Keeps one clipboard for the process behind a mutex. Readers leave with their own shared pointer,
 * so a clipboard replaced during a read lives until that reader lets go of it.
 */
#include "velorin/platform/clipboard.h"

#include "velorin/base/mutex.h"

namespace velorin::platform {
namespace {

Mutex clipboard_mutex;

std::shared_ptr<Clipboard>& installed() REQUIRES(clipboard_mutex) {
  static std::shared_ptr<Clipboard> clipboard = std::make_shared<NoWindowClipboard>();
  return clipboard;
}

}  // namespace

void install_clipboard(std::shared_ptr<Clipboard> clipboard) {
  if (!clipboard) clipboard = std::make_shared<NoWindowClipboard>();
  MutexLock lock(clipboard_mutex);
  installed() = std::move(clipboard);
}

std::shared_ptr<Clipboard> current_clipboard() {
  MutexLock lock(clipboard_mutex);
  return installed();
}

}  // namespace velorin::platform
