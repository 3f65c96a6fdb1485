/*
 * Takes an exclusive flock on a file and ties it to one descriptor that the FileLock owns. An
 * object exists only once its lock is taken; `fd_` is -1 after RemoveAndUnlock, which keeps the
 * destructor from closing the descriptor again.
 */
#include "platform/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform {

Result<std::unique_ptr<FileLock>> FileLock::TryLock(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Status::FromErrno("open " + path, errno);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    close(fd);
    if (err == EWOULDBLOCK) return Status::Exists(path + " is locked by another holder");
    return Status::FromErrno("lock " + path, err);
  }
  return std::unique_ptr<FileLock>(new FileLock(path, fd));
}

FileLock::~FileLock() {
  if (fd_ >= 0) close(fd_);  // closing the last descriptor releases the lock
}

Status FileLock::RemoveAndUnlock() {
  if (fd_ < 0) return Status::OK();
  std::vector<Status> errors;
  // A name that is already gone counts as removed. Other errors are collected, not returned, so
  // that the unlock and close below still run.
  if (unlink(path_.c_str()) != 0 && errno != ENOENT) {
    errors.push_back(Status::FromErrno("remove " + path_, errno));
  }
  if (flock(fd_, LOCK_UN) != 0) errors.push_back(Status::FromErrno("unlock " + path_, errno));
  close(fd_);
  fd_ = -1;
  return Status::Join(errors);
}

}  // namespace platform
