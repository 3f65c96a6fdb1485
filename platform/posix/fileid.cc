/*
 * Turns the results of the stat family of calls into FileInfo values. StatPath, LstatPath and
 * StatFd differ in the system call they make; they share FromStat for the conversion and StatError
 * for failures. DeletedWhileOpen queries the descriptor directly, as it needs just the link count.
 */
#include "platform/fileid.h"

#include <sys/stat.h>

#include <cerrno>

namespace platform {
namespace {

// Ignores trailing slashes: for "/var/log/" `end` is 7 and `slash` is 4, so three characters from
// 5 give "log". A path of slashes alone gives "/", an empty path stays empty.
std::string BaseName(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? path : "/";
  size_t slash = path.find_last_of('/', end);
  return path.substr(slash == std::string::npos ? 0 : slash + 1,
                     end - (slash == std::string::npos ? 0 : slash + 1) + 1);
}

FileInfo FromStat(const struct stat& st, std::string name) {
  FileInfo info;
  info.name = std::move(name);
  info.size = static_cast<int64_t>(st.st_size);
  info.mode = static_cast<uint32_t>(st.st_mode);
  info.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  uint64_t ino = static_cast<uint64_t>(st.st_ino);
  info.id.idxhi = ino >> 32;
  info.id.idxlo = ino & 0xffffffffu;
  info.id.vol = static_cast<uint64_t>(st.st_dev);
  info.links = static_cast<uint64_t>(st.st_nlink);
  info.regular = S_ISREG(st.st_mode);
  info.directory = S_ISDIR(st.st_mode);
  return info;
}

Status StatError(const std::string& op, const std::string& path, int err) {
  Status st = Status::FromErrno(op + " " + path, err);
  // ENOTDIR means that a parent in the path is not a directory, so the file cannot exist either.
  // The message keeps the system's reason.
  if (err == ENOENT || err == ENOTDIR) return Status(Code::kNotFound, st.message());
  return st;
}

}  // namespace

Result<FileInfo> StatPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return StatError("stat", path, errno);
  return FromStat(st, BaseName(path));
}

Result<FileInfo> LstatPath(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return StatError("lstat", path, errno);
  return FromStat(st, BaseName(path));
}

Result<FileInfo> StatFd(int fd, const std::string& name) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return StatError("fstat", name, errno);
  return FromStat(st, BaseName(name));
}

bool DeletedWhileOpen(int fd) {
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0) return true;
  return st.st_nlink == 0;
}

}  // namespace platform
