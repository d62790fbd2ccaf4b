#pragma once
// The lock a data file's writers hold across their whole read-change-write cycle, so two
// processes (the window and a script, or two scripts) or two threads never interleave
// their cycles and never lose each other's changes. It is advisory: it binds those that
// take it, which is every writer of Velorin's data files.
//
// The lock is taken on "<file>.lock" beside the data file (created owner-only, never
// through a link), with flock() here and LockFileEx() on Windows. A writer waits for it
// at most FileLock::WAIT, so a writer that hangs in another process holds up no command
// for ever. Any thread may take it; it is not re-entrant (taking it twice on one thread
// fails after the wait).
#include <chrono>
#include <filesystem>

#include "velorin/base/file_io.h"

namespace velorin {

// The lock of a data file stayed taken for the whole wait. what(): "Velorin could not save
// favourites.json: another Velorin is writing it. Try again."
class FileBusyError : public FileWriteError {
 public:
  explicit FileBusyError(const std::filesystem::path& file);
};

class FileLock {
 public:
  // How long a writer waits for another one to finish.
  static constexpr std::chrono::seconds WAIT{5};

  // Waits until the lock that guards `data_file` is held, at most WAIT. Throws
  // FileWriteError (naming the data file) when the lock file cannot be opened, and
  // FileBusyError when the lock is still held by another writer after the wait.
  explicit FileLock(const std::filesystem::path& data_file);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // For tests: the wait (WAIT unless set).
  static void set_wait_for_testing(std::chrono::milliseconds wait);

 private:
#ifdef _WIN32
  void* handle_ = nullptr;  // a HANDLE
#else
  int fd_ = -1;
#endif
};

}  // namespace velorin
