/*
 * Holds an exclusive operating-system lock for as long as a FileLock object lives. Each platform's
 * constructor opens the lock file, then hands a non-blocking attempt to one shared polling loop
 * that bounds the wait. It ends with the lock held, or closes what it opened and throws. The lock
 * file itself stays on disk.
 */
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

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

namespace velorin {
namespace {

// Atomic because one thread may set the wait while another takes a lock.
std::atomic<long long> g_wait_ms{std::chrono::milliseconds(FileLock::WAIT).count()};

// Calls `try_lock` until it takes the lock (true) or the wait is over (false), checking
// often at first and less often as the wait goes on.
template <typename TryLock>
bool lock_within_wait(TryLock try_lock) {
  using Clock = std::chrono::steady_clock;
  const auto give_up_at = Clock::now() + std::chrono::milliseconds(g_wait_ms.load());
  auto pause = std::chrono::milliseconds(2);
  // The first attempt comes before the deadline is checked, so a wait of zero still tries once.
  while (!try_lock()) {
    const auto now = Clock::now();
    if (now >= give_up_at) return false;
    // Pauses run 2, 4, 8, 16, 32, then 50 ms, cut to the time left so that a last attempt falls at
    // the deadline.
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, give_up_at - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace

FileBusyError::FileBusyError(const std::filesystem::path& file)
    : FileWriteError(std::make_error_code(std::errc::resource_unavailable_try_again),
                     "Velorin could not save " + file.filename().string() + ": another Velorin is writing it. Try again.") {}

void FileLock::set_wait_for_testing(std::chrono::milliseconds wait) { g_wait_ms = wait.count(); }

#ifdef _WIN32

FileLock::FileLock(const std::filesystem::path& data_file) {
  std::filesystem::path lock_file = data_file;
  lock_file += ".lock";
  // Full sharing lets other writers open the file too, so contention shows in LockFileEx and not
  // as a failed open.
  HANDLE handle = ::CreateFileW(lock_file.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    throw FileWriteError(data_file, std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
  }
  DWORD err = ERROR_SUCCESS;
  bool held = lock_within_wait([&] {
    OVERLAPPED whole{};
    if (::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
      err = ERROR_SUCCESS;
      return true;
    }
    err = ::GetLastError();
    return err != ERROR_LOCK_VIOLATION;  // any other failure ends the wait
  });
  if (!held || err != ERROR_SUCCESS) {
    ::CloseHandle(handle);
    if (!held) throw FileBusyError(data_file);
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
  // flock belongs to the open file description, so two FileLocks in one process also exclude each
  // other. O_CLOEXEC keeps an exec'd program from inheriting the lock.
  fd_ = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) throw FileWriteError(data_file, std::error_code(errno, std::generic_category()));
  int err = 0;
  bool held = lock_within_wait([&] {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    err = errno;
    if (err == EWOULDBLOCK || err == EINTR) {
      // Cleared so that a busy attempt followed by a successful one is not taken for a failure
      // below.
      err = 0;
      return false;
    }
    return true;  // any other failure ends the wait
  });
  // True from the loop means only that waiting ended, so err decides too. The destructor does not
  // run after a throwing constructor, hence the close here.
  if (!held || err != 0) {
    ::close(fd_);
    fd_ = -1;
    if (!held) throw FileBusyError(data_file);
    throw FileWriteError(data_file, std::error_code(err, std::generic_category()));
  }
}

FileLock::~FileLock() {
  // Closing the descriptor releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

#endif

}  // namespace velorin
