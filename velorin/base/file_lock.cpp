#include "velorin/base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "velorin/base/file_io.h"

namespace velorin {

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

}  // namespace velorin
