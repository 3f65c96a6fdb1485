// Advisory exclusive file locks, as used to give one process the ownership of a directory.
#pragma once

#include <memory>
#include <string>

#include "platform/status.h"

namespace platform {

// An exclusive lock on a file, held until Unlock or destruction. The lock belongs to this object's
// open file: a second FileLock on the same path fails, also within the same process.
class FileLock {
 public:
  // Opens (creating, 0600) `path` and locks it without waiting. Errors: code kExists when another
  // holder has the lock; any other code when the file cannot be opened or locked.
  static Result<std::unique_ptr<FileLock>> TryLock(const std::string& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  const std::string& path() const { return path_; }

  // Removes the file while the lock is still held (so no other process can take a lock on a name
  // that is about to vanish), then releases the lock. Both failures are reported, joined; the lock
  // is released in any case. Calling it again does nothing.
  Status RemoveAndUnlock();

 private:
  FileLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

}  // namespace platform
