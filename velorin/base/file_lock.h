#pragma once
// The lock a data file's writers hold across their whole read-change-write cycle, so two
// processes (the window and a script, or two scripts) or two threads never interleave
// their cycles and never lose each other's changes. It is advisory: it binds those that
// take it, which is every writer of Velorin's data files.
//
// The lock is taken on "<file>.lock" beside the data file (created owner-only, never
// through a link), with flock() here and LockFileEx() on Windows. Any thread may take it;
// it is not re-entrant (taking it twice on one thread waits for ever).
#include <filesystem>

namespace velorin {

class FileLock {
 public:
  // Waits until the lock that guards `data_file` is held. Throws FileWriteError (naming
  // the data file) when the lock file cannot be opened.
  explicit FileLock(const std::filesystem::path& data_file);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
#ifdef _WIN32
  void* handle_ = nullptr;  // a HANDLE
#else
  int fd_ = -1;
#endif
};

}  // namespace velorin
