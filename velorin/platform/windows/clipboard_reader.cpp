/*
 * Moves Unicode text between the Windows clipboard and UTF-8 strings. Reading and writing share
 * one opening loop with a deadline, and both close the clipboard again after a successful open,
 * whatever happens in between. A failed open, a missing format or a failed lock comes back as an
 * empty string or false.
 */
#include "velorin/platform/windows/clipboard_reader.h"

#include <windows.h>

#include <cstring>
#include <thread>

#include "velorin/platform/windows/wide_text.h"

namespace velorin::platform::windows {
namespace {

// The deadline is tested after an attempt, so a zero timeout still tries once.
bool open_clipboard(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (::OpenClipboard(nullptr)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

std::string ClipboardReader::read_text() {
  // This check needs no open clipboard, so without text there the answer comes at once, whoever
  // holds it.
  if (!::IsClipboardFormatAvailable(CF_UNICODETEXT)) return {};
  if (!open_clipboard(timeout_)) return {};
  std::string text;
  if (HANDLE data = ::GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* chars = static_cast<const wchar_t*>(::GlobalLock(data))) {
      // Never past the block, even when the text has no terminating NUL.
      std::size_t capacity = ::GlobalSize(data) / sizeof(wchar_t);
      std::size_t length = 0;
      while (length < capacity && chars[length] != L'\0') ++length;
      text = to_utf8(std::wstring_view(chars, length));
      ::GlobalUnlock(data);
    }
  }
  ::CloseClipboard();
  return text;
}

bool write_clipboard_text(const std::string& text) {
  std::wstring wide = to_wide(text);
  if (!open_clipboard(CLIPBOARD_TIMEOUT)) return false;
  ::EmptyClipboard();
  bool done = false;
  // One more character for the closing NUL: "abc" takes (3 + 1) * 2 = 8 bytes.
  std::size_t bytes = (wide.size() + 1) * sizeof(wchar_t);
  if (HGLOBAL block = ::GlobalAlloc(GMEM_MOVEABLE, bytes)) {
    if (void* target = ::GlobalLock(block)) {
      std::memcpy(target, wide.c_str(), bytes);
      ::GlobalUnlock(block);
      done = ::SetClipboardData(CF_UNICODETEXT, block) != nullptr;
    }
    if (!done) ::GlobalFree(block);  // the clipboard owns it only once set
  }
  ::CloseClipboard();
  return done;
}

}  // namespace velorin::platform::windows
