// The file system seam: every file the agent writes (the registry, the keystore, meta.json, profile
// files, the file output, the disk queue) goes through a FileSystem, so that disk faults (short
// writes, a full disk, I/O errors, a failed rename) can be injected in tests (platform/testing) and
// durable writes are written once.
//
// Files opened here are not shared between threads unless their owner serialises the calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace platform {

// One open file. The primitives (WriteSome, WriteSomeAt, ReadSomeAt, ...) behave like the system
// calls they wrap: a write may be short. The helpers built on them (Append, WriteAt, ReadAt) loop
// until everything is written or read, and fail when no progress can be made.
class File {
 public:
  virtual ~File() = default;

  // Writes up to data.size() bytes at the file position (the end, for files opened to append);
  // returns how many were written (at least 1 unless data is empty).
  virtual Result<size_t> WriteSome(std::string_view data) = 0;
  // Writes up to data.size() bytes at `offset` without moving the file position.
  virtual Result<size_t> WriteSomeAt(uint64_t offset, std::string_view data) = 0;
  // Reads up to `n` bytes at the file position; 0 at the end of the file.
  virtual Result<size_t> ReadSome(char* buf, size_t n) = 0;
  // Reads up to `n` bytes at `offset`; 0 at the end of the file.
  virtual Result<size_t> ReadSomeAt(uint64_t offset, char* buf, size_t n) = 0;
  // Flushes the file's data and metadata to stable storage.
  virtual Status Sync() = 0;
  // Flushes the file's data (and only the metadata needed to read it back).
  virtual Status DataSync() = 0;
  virtual Status Truncate(uint64_t size) = 0;
  // Reserves disk blocks up to `size` bytes, so that later writes below it cannot fail for space.
  virtual Status Allocate(uint64_t size) = 0;
  virtual Result<uint64_t> Size() = 0;
  // Closes the file; later calls fail. The first close error is returned.
  virtual Status Close() = 0;

  // All of `data` at the file position, short writes retried.
  Status Append(std::string_view data);
  // All of `data` at `offset`.
  Status WriteAt(uint64_t offset, std::string_view data);
  // Exactly `n` bytes at `offset`; reaching the end of the file first is an error.
  Status ReadAt(uint64_t offset, char* buf, size_t n);

  const std::string& path() const { return path_; }

 protected:
  explicit File(std::string path) : path_(std::move(path)) {}

 private:
  std::string path_;
};

struct OpenOptions {
  bool read = false;
  bool write = true;
  bool create = true;
  bool truncate = false;
  bool append = false;       // writes go to the end
  bool exclusive = false;    // fail with kExists when the file exists
  bool sync_writes = false;  // every write reaches stable storage before it returns
  uint32_t perm = 0600;      // for a new file
  // Apply `perm` also to a file that existed (a file left by an earlier run keeps its old mode
  // otherwise).
  bool force_perm = false;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The operating system's file system.
  static FileSystem& Default();

  virtual Result<std::unique_ptr<File>> Open(const std::string& path,
                                             const OpenOptions& options) = 0;
  // Atomically replaces `to` by `from` (both on one volume).
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  // A second name for a file.
  virtual Status Link(const std::string& from, const std::string& to) = 0;
  // Removes a file; kNotFound when there is none.
  virtual Status Remove(const std::string& path) = 0;
  // Flushes a directory's entries (names created, renamed or removed in it) to stable storage.
  virtual Status SyncDir(const std::string& dir) = 0;
};

struct WriteOptions {
  uint32_t perm = 0600;      // permission bits; applied even when the file already existed
  bool sync_writes = false;  // open with synchronous writes in addition to the final flush
};

// Creates or truncates `path`, writes all of `data`, flushes it to stable storage and closes it.
// The first error wins; a close error is returned only when nothing failed before.
Status WriteFileDurable(FileSystem& fs, const std::string& path, std::string_view data,
                        WriteOptions options = {});
Status WriteFileDurable(const std::string& path, std::string_view data, WriteOptions options = {});

struct ReplaceOptions {
  WriteOptions write;
  std::string temp_suffix = ".new";  // the new content is written to target + temp_suffix first
  bool exclusive_temp = false;       // fail when the temporary file exists already
  // Keep the previous content as target + ".old" (a second name made before the rename; its
  // failure is ignored).
  bool keep_old = false;
};

// The step of ReplaceFileDurable that failed, for callers whose texts tell them apart.
enum class ReplaceStage { kNone, kCreate, kWrite, kReplace };

// Replaces the content of `target` by `data` so that `target` names either its old or its new
// content at every instant, even across a crash: the data is written to a temporary file and
// flushed, renamed over `target`, and the directory is flushed. On failure `target` is untouched
// and the temporary file is removed (unless creating it failed because it existed). A failing
// directory flush after the rename only weakens durability, never atomicity, and is not reported.
Status ReplaceFileDurable(FileSystem& fs, const std::string& target, std::string_view data,
                          const ReplaceOptions& options = {}, ReplaceStage* failed = nullptr);

// Renames `source` over `target` (both written already) as ReplaceFileDurable does, keeping the
// previous content as target + ".old". Only the rename's failure is returned.
Status ReplaceFileKeepOld(FileSystem& fs, const std::string& target, const std::string& source);
Status ReplaceFileKeepOld(const std::string& target, const std::string& source);

// The whole content of a file.
Result<std::string> ReadWholeFile(FileSystem& fs, const std::string& path);
Result<std::string> ReadWholeFile(const std::string& path);
// Removes the file at `path` from the default file system.
Status RemoveFile(const std::string& path);

// Flushes a directory on the default file system.
Status SyncDir(const std::string& dir);

// The directory part of a path ("." when it has none).
std::string DirName(const std::string& path);

}  // namespace platform
