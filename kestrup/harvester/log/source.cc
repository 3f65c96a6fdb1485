/*
 * Implements the file source with system calls on a single descriptor. Read and Seek share the
 * kernel's file position, while ReadAt leaves it alone, so content can be examined without
 * disturbing the sequential reading. Close sets the descriptor to -1, which Read and ReadAt test
 * before use. Nothing here locks, so Close must not overlap a read on another thread.
 */
#include "kestrup/harvester/log/source.h"

#include <unistd.h>

#include <cerrno>

#include "kestrup/input/file/state_os.h"

namespace kestrup::harvester::log {

platform::Status File::Read(std::span<char> buf, size_t* n) {
  *n = 0;
  if (fd_ < 0) return platform::Status::Error("read " + name_ + ": file already closed");
  ssize_t r;
  do {
    r = ::read(fd_, buf.data(), buf.size());
  } while (r < 0 && errno == EINTR);
  if (r < 0) return platform::Status::FromErrno("read " + name_, errno);
  *n = static_cast<size_t>(r);
  // Zero bytes mean the end only if some were asked for.
  if (r == 0 && !buf.empty()) return torva::reader::EndOfFile();
  return platform::Status::OK();
}

platform::Result<int64_t> File::Seek(int64_t offset, torva::reader::Whence whence) {
  int w = whence == torva::reader::Whence::kStart     ? SEEK_SET
          : whence == torva::reader::Whence::kCurrent ? SEEK_CUR
                                                      : SEEK_END;
  off_t pos = ::lseek(fd_, static_cast<off_t>(offset), w);
  if (pos < 0) return platform::Status::FromErrno("seek " + name_, errno);
  return static_cast<int64_t>(pos);
}

platform::Result<size_t> File::ReadAt(int64_t offset, std::span<char> buf) const {
  if (fd_ < 0) return platform::Status::Error("read " + name_ + ": file already closed");
  size_t total = 0;
  // pread may deliver less than asked, so it is repeated until the buffer is full or the file
  // ends: 1000 bytes wanted at offset 0 of a 300-byte file give 300, not an error.
  while (total < buf.size()) {
    ssize_t r = ::pread(fd_, buf.data() + total, buf.size() - total,
                        static_cast<off_t>(offset + static_cast<int64_t>(total)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return platform::Status::FromErrno("read " + name_, errno);
    if (r == 0) break;
    total += static_cast<size_t>(r);
  }
  return total;
}

void File::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Makes a second Close do nothing; the destructor calls it again after an explicit one.
    fd_ = -1;
  }
}

platform::Result<platform::FileInfo> File::Stat() const { return platform::StatFd(fd_, name_); }

bool File::Removed() const { return input::file::IsRemoved(fd_); }

}  // namespace kestrup::harvester::log
