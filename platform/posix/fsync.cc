/*
 * Writes files through to disk and swaps a finished file into place. WriteFileDurable truncates
 * and rewrites the path directly, so a failure midway can leave partial content;
 * ReplaceFileKeepOld renames instead and then flushes the directory that DirName finds. It does
 * not flush the data of the source, which has to be durable before the call.
 */
#include "platform/fsync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

Status WriteFileDurable(const std::string& path, std::string_view data, WriteOptions options) {
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  if (options.sync_writes) flags |= O_SYNC;
  int fd = ::open(path.c_str(), flags, static_cast<mode_t>(options.perm));
  if (fd < 0) return Status::FromErrno("open " + path, errno);
  Status result;
  // A file left by an earlier run keeps its old mode through O_CREAT; the caller's mode must hold.
  if (::fchmod(fd, static_cast<mode_t>(options.perm)) != 0) {
    result = Status::FromErrno("chmod " + path, errno);
  }
  size_t done = 0;
  while (result.ok() && done < data.size()) {
    // A write may take fewer bytes than asked, so the loop resumes at done.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = Status::FromErrno("write " + path, errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (result.ok() && ::fsync(fd) != 0) result = Status::FromErrno("sync " + path, errno);
  // The first error wins, but the descriptor is closed either way.
  if (::close(fd) != 0 && result.ok()) result = Status::FromErrno("close " + path, errno);
  return result;
}

Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Status::FromErrno("open " + dir, errno);
  Status result;
  if (::fsync(fd) != 0) result = Status::FromErrno("sync " + dir, errno);
  ::close(fd);
  return result;
}

std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status ReplaceFileKeepOld(const std::string& target, const std::string& source) {
  // The hard link keeps the current content reachable under the old name once the rename replaces
  // the target. link fails if that name exists, hence the unlink first; a target that does not
  // exist yet is fine, so the result is ignored.
  std::string old = target + ".old";
  ::unlink(old.c_str());
  (void)::link(target.c_str(), old.c_str());
  if (::rename(source.c_str(), target.c_str()) != 0) {
    return Status::FromErrno("rename " + source + " to " + target, errno);
  }
  // The rename is done; a failing directory flush only weakens durability, never atomicity.
  (void)SyncDir(DirName(target));
  return Status::OK();
}

}  // namespace platform
