#include "velorin/base/file_lock.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <system_error>

#include "velorin/base/file_io.h"

namespace velorin {

#ifdef _WIN32

FileLock::FileLock(const std::filesystem::path& data_file) {
  std::filesystem::path lock_file = data_file;
  lock_file += ".lock";
  HANDLE handle = ::CreateFileW(lock_file.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    throw FileWriteError(data_file, std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
  }
  OVERLAPPED whole{};
  if (!::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
    DWORD err = ::GetLastError();
    ::CloseHandle(handle);
    throw FileWriteError(data_file, std::error_code(static_cast<int>(err), std::system_category()));
  }
  handle_ = handle;
}

FileLock::~FileLock() {
  // Closing the handle releases the lock.
  if (handle_) ::CloseHandle(static_cast<HANDLE>(handle_));
}

#else

FileLock::FileLock(const std::filesystem::path& data_file) {
  std::filesystem::path lock_file = data_file;
  lock_file += ".lock";
  fd_ = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) throw FileWriteError(data_file, std::error_code(errno, std::generic_category()));
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd_);
    throw FileWriteError(data_file, std::error_code(err, std::generic_category()));
  }
}

FileLock::~FileLock() {
  // Closing the descriptor releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

#endif

}  // namespace velorin
