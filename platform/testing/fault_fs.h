// A file system for tests that injects disk faults into another one (the real one by default):
// short writes, errors such as ENOSPC and EIO on writes, syncs, renames or opens, each for paths
// that contain a given text, after a number of matching calls and for a number of times.
//
//   platform::testing::FaultFileSystem fs;
//   fs.Inject({.op = FaultOp::kWrite, .path_contains = "data.json", .err = ENOSPC});
//   ... code under test writes through `fs` and sees "write ...: No space left on device" ...
//
// Thread-safe: rules may be added and cleared while other threads use the file system.
#pragma once

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace platform::testing {

enum class FaultOp {
  kOpen,
  kWrite,
  kRead,
  kSync,
  kTruncate,
  kAllocate,
  kClose,
  kRename,
  kLink,
  kRemove,
  kSyncDir
};

struct Fault {
  FaultOp op = FaultOp::kWrite;
  std::string path_contains{};  // empty: every path (for renames and links, the source or target)
  int skip = 0;                 // matching calls that pass before the fault starts
  int times = -1;               // faulty calls, then the rule is spent (-1: for ever)
  int err = EIO;                // errno of the failure
  // For writes: instead of failing, write only half of the data (at least one byte) and report
  // that, as a short system write does.
  bool short_write = false;
};

class FaultFileSystem final : public FileSystem {
 public:
  explicit FaultFileSystem(FileSystem& base = FileSystem::Default()) : base_(base) {}

  void Inject(Fault fault);
  // Removes every rule.
  void Clear();
  // How many calls a fault was injected into so far.
  int injected() const;

  Result<std::unique_ptr<File>> Open(const std::string& path, const OpenOptions& options) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Status Link(const std::string& from, const std::string& to) override;
  Status Remove(const std::string& path) override;
  Status SyncDir(const std::string& dir) override;

  // The fault for a call of `op` on `path` (and `other`, the second path of a rename or link), if
  // a rule fires: its errno, or -1 for a short write; 0 when the call goes through.
  int Check(FaultOp op, const std::string& path, const std::string& other = "");

 private:
  FileSystem& base_;
  mutable std::mutex mu_;
  std::vector<Fault> rules_;
  int injected_ = 0;
};

}  // namespace platform::testing
