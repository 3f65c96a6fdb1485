/*
 * Implements the file system seam on POSIX calls, and durable writes on top of the seam. File's
 * looping helpers and the free functions use the virtual primitives, so they work with any
 * FileSystem passed in; the overloads without one use FileSystem::Default. A durable replacement
 * runs through WriteDurable to a temporary file, then a rename, then a directory flush. That order
 * matters: the data must be on stable storage before the name points to it.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

// Drops the written bytes from the front of `data` after each short write. On an error, the bytes
// written so far stay in the file.
Status File::Append(std::string_view data) {
  while (!data.empty()) {
    SKARVEL_ASSIGN_OR_RETURN(size_t n, WriteSome(data));
    if (n == 0) return Status::Error("write " + path_ + ": no progress");
    data.remove_prefix(n);
  }
  return Status::OK();
}

Status File::WriteAt(uint64_t offset, std::string_view data) {
  while (!data.empty()) {
    SKARVEL_ASSIGN_OR_RETURN(size_t n, WriteSomeAt(offset, data));
    // The primitive was given data that is not empty, so 0 means no progress; without this check
    // the loop could spin forever.
    if (n == 0) return Status::Error("write " + path_ + ": no progress");
    data.remove_prefix(n);
    // The offset must move along with the data: if 4 of 10 bytes at offset 100 are written, the
    // next call writes 6 bytes at 104.
    offset += n;
  }
  return Status::OK();
}

// With `n` 0 this succeeds without touching the file. On failure the front of `buf` may already
// hold bytes that were read.
Status File::ReadAt(uint64_t offset, char* buf, size_t n) {
  while (n > 0) {
    SKARVEL_ASSIGN_OR_RETURN(size_t got, ReadSomeAt(offset, buf, n));
    if (got == 0) return Status::NotFound("read " + path_ + ": unexpected end of file");
    buf += got;
    n -= got;
    offset += got;
  }
  return Status::OK();
}

namespace {

class PosixFile final : public File {
 public:
  // Takes ownership of `fd`, which is closed by Close or else by the destructor, where a close
  // error is lost.
  PosixFile(std::string path, int fd) : File(std::move(path)), fd_(fd) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<size_t> WriteSome(std::string_view data) override {
    if (data.empty()) return size_t{0};
    // A signal can interrupt the call before anything is written; EINTR is therefore retried
    // instead of reported. The other read and write primitives do the same.
    for (;;) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Status::FromErrno("write " + path(), errno);
    }
  }
  Result<size_t> WriteSomeAt(uint64_t offset, std::string_view data) override {
    if (data.empty()) return size_t{0};
    for (;;) {
      ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Status::FromErrno("write " + path(), errno);
    }
  }
  Result<size_t> ReadSome(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Status::FromErrno("read " + path(), errno);
    }
  }
  Result<size_t> ReadSomeAt(uint64_t offset, char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Status::FromErrno("read " + path(), errno);
    }
  }
  Status Sync() override {
    if (::fsync(fd_) != 0) return Status::FromErrno("sync " + path(), errno);
    return Status::OK();
  }
  Status DataSync() override {
    if (::fdatasync(fd_) != 0) return Status::FromErrno("sync " + path(), errno);
    return Status::OK();
  }
  Status Truncate(uint64_t size) override {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      return Status::FromErrno("truncate " + path(), errno);
    }
    return Status::OK();
  }
  Status Allocate(uint64_t size) override {
    // posix_fallocate returns the error number instead of setting errno. It also grows the file
    // when `size` is beyond its current end.
    int err = ::posix_fallocate(fd_, 0, static_cast<off_t>(size));
    if (err != 0) return Status::FromErrno("allocate " + path(), err);
    return Status::OK();
  }
  Result<uint64_t> Size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Status::FromErrno("stat " + path(), errno);
    return static_cast<uint64_t>(st.st_size);
  }
  Status Close() override {
    if (fd_ < 0) return Status::Error("close " + path() + ": file already closed");
    // The descriptor is forgotten before the close, so that neither a second Close nor the
    // destructor closes the same number again, which may by then belong to another file.
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Status::FromErrno("close " + path(), errno);
    return Status::OK();
  }

 private:
  int fd_;
};

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<File>> Open(const std::string& path, const OpenOptions& o) override {
    int flags = O_CLOEXEC;
    if (o.read && o.write) {
      flags |= O_RDWR;
    } else if (o.write) {
      flags |= O_WRONLY;
    } else {
      flags |= O_RDONLY;
    }
    if (o.create) flags |= O_CREAT;
    if (o.truncate) flags |= O_TRUNC;
    if (o.append) flags |= O_APPEND;
    if (o.exclusive) flags |= O_EXCL;
    if (o.sync_writes) flags |= O_SYNC;
    int fd = ::open(path.c_str(), flags, static_cast<mode_t>(o.perm));
    if (fd < 0) return Status::FromErrno("open " + path, errno);
    // From here the file object owns `fd`, so the early return below closes it.
    auto file = std::make_unique<PosixFile>(path, fd);
    // The mode given to open is reduced by the process's umask and ignored for an existing file;
    // fchmod sets `perm` exactly in both cases.
    if (o.force_perm && ::fchmod(fd, static_cast<mode_t>(o.perm)) != 0) {
      return Status::FromErrno("chmod " + path, errno);
    }
    return std::unique_ptr<File>(std::move(file));
  }
  Status Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return Status::FromErrno("rename " + from + " " + to, errno);
    }
    return Status::OK();
  }
  Status Link(const std::string& from, const std::string& to) override {
    if (::link(from.c_str(), to.c_str()) != 0) {
      return Status::FromErrno("link " + from + " " + to, errno);
    }
    return Status::OK();
  }
  Status Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return Status::FromErrno("remove " + path, errno);
    return Status::OK();
  }
  Status SyncDir(const std::string& dir) override {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Status::FromErrno("open " + dir, errno);
    Status result;
    // The error is recorded before close, which may overwrite errno.
    if (::fsync(fd) != 0) result = Status::FromErrno("sync " + dir, errno);
    ::close(fd);
    return result;
  }
};

}  // namespace

FileSystem& FileSystem::Default() {
  // Created on first use and never destroyed, so the reference stays valid during the destruction
  // of static objects too.
  static PosixFileSystem* fs = new PosixFileSystem();
  return *fs;
}

namespace {

// Creates (or truncates) `path`, writes `data`, flushes and closes it; `failed` tells whether the
// creation or the writing failed.
Status WriteDurable(FileSystem& fs, const std::string& path, std::string_view data,
                    WriteOptions options, bool exclusive, ReplaceStage* failed) {
  // An exclusive open can only yield a new, empty file, so truncation is needed just in the other
  // case. Options not named here keep their defaults: write and create are on, read is off.
  auto file = fs.Open(path, {.truncate = !exclusive,
                             .exclusive = exclusive,
                             .sync_writes = options.sync_writes,
                             .perm = options.perm,
                             .force_perm = true});
  if (!file.ok()) {
    *failed = ReplaceStage::kCreate;
    return file.status();
  }
  Status result = (*file)->Append(data);
  if (result.ok()) result = (*file)->Sync();
  // Closes even after a failed write or flush, but the earlier error is the one kept.
  Status closed = (*file)->Close();
  if (result.ok()) result = closed;
  if (!result.ok()) *failed = ReplaceStage::kWrite;
  return result;
}

}  // namespace

Status WriteFileDurable(FileSystem& fs, const std::string& path, std::string_view data,
                        WriteOptions options) {
  ReplaceStage failed = ReplaceStage::kNone;
  return WriteDurable(fs, path, data, options, false, &failed);
}

Status WriteFileDurable(const std::string& path, std::string_view data, WriteOptions options) {
  return WriteFileDurable(FileSystem::Default(), path, data, options);
}

Status ReplaceFileDurable(FileSystem& fs, const std::string& target, std::string_view data,
                          const ReplaceOptions& options, ReplaceStage* failed) {
  ReplaceStage stage = ReplaceStage::kNone;
  if (failed == nullptr) failed = &stage;
  *failed = ReplaceStage::kNone;
  const std::string tmp = target + options.temp_suffix;
  Status st = WriteDurable(fs, tmp, data, options.write, options.exclusive_temp, failed);
  if (!st.ok()) {
    // A temporary file that existed already was not made by this call and must stay. Other
    // creation failures include a failed chmod after the open, which leaves a file behind, so
    // removal is tried for them as well.
    if (!(*failed == ReplaceStage::kCreate && st.code() == Code::kExists)) (void)fs.Remove(tmp);
    return st;
  }
  st = options.keep_old ? ReplaceFileKeepOld(fs, target, tmp) : fs.Rename(tmp, target);
  if (!st.ok()) {
    *failed = ReplaceStage::kReplace;
    (void)fs.Remove(tmp);
    return st;
  }
  // ReplaceFileKeepOld has flushed the directory itself.
  if (!options.keep_old) (void)fs.SyncDir(DirName(target));
  return Status::OK();
}

Status ReplaceFileKeepOld(FileSystem& fs, const std::string& target, const std::string& source) {
  // link fails when the new name exists, so an earlier ".old" has to go first. The rename then
  // only moves the name `target`: the previous file lives on under its second name. When there is
  // no `target` yet, the link fails and the rename still creates it.
  const std::string old = target + ".old";
  (void)fs.Remove(old);
  (void)fs.Link(target, old);
  SKARVEL_RETURN_IF_ERROR(fs.Rename(source, target));
  // The rename is done; a failing directory flush only weakens durability, never atomicity.
  (void)fs.SyncDir(DirName(target));
  return Status::OK();
}

Status ReplaceFileKeepOld(const std::string& target, const std::string& source) {
  return ReplaceFileKeepOld(FileSystem::Default(), target, source);
}

// Reads until a read returns 0 instead of asking for the size, so files that report size 0, as
// many under /proc do, are read in full. With full reads, 40000 bytes arrive as 16384, 16384 and
// 7232.
Result<std::string> ReadWholeFile(FileSystem& fs, const std::string& path) {
  SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<File> file,
                           fs.Open(path, {.read = true, .write = false, .create = false}));
  std::string out;
  char buf[16384];
  for (;;) {
    SKARVEL_ASSIGN_OR_RETURN(size_t n, file->ReadSome(buf, sizeof buf));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  return ReadWholeFile(FileSystem::Default(), path);
}

Status RemoveFile(const std::string& path) { return FileSystem::Default().Remove(path); }

Status SyncDir(const std::string& dir) { return FileSystem::Default().SyncDir(dir); }

// Cuts at the last slash: "/var/log/a" gives "/var/log", "/a" gives "/" and "a" gives ".". A
// trailing slash is not skipped, so "/var/log/" gives "/var/log".
std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace platform
