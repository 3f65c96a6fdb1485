/*
 * Puts a layer over another file system that consults a list of injected rules to decide whether a
 * call fails. Open hands out files wrapped in the same way, and both layers ask Check, which
 * guards the rules and the counter with one mutex. A result of 0 lets the call through, a positive
 * one is the errno to report, and -1 makes a write pass on only part of its data. The wrapped
 * files hold a reference to the file system, so it must outlive them.
 */
#include "platform/testing/fault_fs.h"

#include <cstring>

namespace platform::testing {
namespace {

Status Failure(const char* what, const std::string& path, int err) {
  return Status::FromErrno(std::string(what) + " " + path, err);
}

class FaultFile final : public File {
 public:
  FaultFile(FaultFileSystem& fs, std::unique_ptr<File> base)
      : File(base->path()), fs_(fs), base_(std::move(base)) {}

  Result<size_t> WriteSome(std::string_view data) override {
    SKARVEL_ASSIGN_OR_RETURN(std::string_view part, Shorten(data));
    return base_->WriteSome(part);
  }
  Result<size_t> WriteSomeAt(uint64_t offset, std::string_view data) override {
    SKARVEL_ASSIGN_OR_RETURN(std::string_view part, Shorten(data));
    return base_->WriteSomeAt(offset, part);
  }
  Result<size_t> ReadSome(char* buf, size_t n) override {
    if (int err = fs_.Check(FaultOp::kRead, path())) return Failure("read", path(), err);
    return base_->ReadSome(buf, n);
  }
  Result<size_t> ReadSomeAt(uint64_t offset, char* buf, size_t n) override {
    if (int err = fs_.Check(FaultOp::kRead, path())) return Failure("read", path(), err);
    return base_->ReadSomeAt(offset, buf, n);
  }
  Status Sync() override {
    if (int err = fs_.Check(FaultOp::kSync, path())) return Failure("sync", path(), err);
    return base_->Sync();
  }
  Status DataSync() override {
    if (int err = fs_.Check(FaultOp::kSync, path())) return Failure("sync", path(), err);
    return base_->DataSync();
  }
  Status Truncate(uint64_t size) override {
    if (int err = fs_.Check(FaultOp::kTruncate, path())) return Failure("truncate", path(), err);
    return base_->Truncate(size);
  }
  Status Allocate(uint64_t size) override {
    if (int err = fs_.Check(FaultOp::kAllocate, path())) return Failure("allocate", path(), err);
    return base_->Allocate(size);
  }
  Result<uint64_t> Size() override { return base_->Size(); }
  Status Close() override {
    // The wrapped file is closed first, so that an injected failure does not leave it open. The
    // rule is consulted, and used up, even when the real close failed, but then the real error is
    // the one returned.
    Status st = base_->Close();
    if (int err = fs_.Check(FaultOp::kClose, path()); err > 0 && st.ok()) {
      return Failure("close", path(), err);
    }
    return st;
  }

 private:
  // The part of `data` the next write passes on: all of it, half of it for a short write, or an
  // error.
  Result<std::string_view> Shorten(std::string_view data) {
    int err = fs_.Check(FaultOp::kWrite, path());
    if (err == 0) return data;
    if (err > 0) return Failure("write", path(), err);
    // Half is rounded down: 5 bytes become 2. A single byte is passed on whole, since a write of 0
    // bytes would make no progress. The caller gets the count for the shortened part and has to
    // write the rest itself.
    return data.substr(0, data.size() > 1 ? data.size() / 2 : data.size());
  }

  FaultFileSystem& fs_;
  std::unique_ptr<File> base_;
};

}  // namespace

void FaultFileSystem::Inject(Fault fault) {
  std::lock_guard lock(mu_);
  rules_.push_back(std::move(fault));
}

void FaultFileSystem::Clear() {
  std::lock_guard lock(mu_);
  // The injected() count is kept; only the rules go.
  rules_.clear();
}

int FaultFileSystem::injected() const {
  std::lock_guard lock(mu_);
  return injected_;
}

// Rules are tried in the order they were injected, and the first one that fires ends the search.
// With skip 1 and times 2, the first matching call passes, the second and third are faulty, and
// from the fourth on the rule is spent.
int FaultFileSystem::Check(FaultOp op, const std::string& path, const std::string& other) {
  std::lock_guard lock(mu_);
  for (Fault& f : rules_) {
    if (f.op != op || f.times == 0) continue;
    if (!f.path_contains.empty() && path.find(f.path_contains) == std::string::npos &&
        other.find(f.path_contains) == std::string::npos) {
      continue;
    }
    if (f.skip > 0) {
      --f.skip;
      // A rule still counting down does not end the search, so a later rule can fire on this same
      // call.
      continue;
    }
    // A negative count is left alone and so never reaches 0, which is what makes -1 last for ever.
    if (f.times > 0) --f.times;
    ++injected_;
    return f.short_write ? -1 : f.err;
  }
  return 0;
}

Result<std::unique_ptr<File>> FaultFileSystem::Open(const std::string& path,
                                                    const OpenOptions& options) {
  // A refused open does not reach the base file system, so it neither creates nor truncates a
  // file.
  if (int err = Check(FaultOp::kOpen, path); err > 0) return Failure("open", path, err);
  SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<File> file, base_.Open(path, options));
  return std::unique_ptr<File>(std::make_unique<FaultFile>(*this, std::move(file)));
}

Status FaultFileSystem::Rename(const std::string& from, const std::string& to) {
  if (int err = Check(FaultOp::kRename, from, to); err > 0) {
    return Status::FromErrno("rename " + from + " " + to, err);
  }
  return base_.Rename(from, to);
}

Status FaultFileSystem::Link(const std::string& from, const std::string& to) {
  if (int err = Check(FaultOp::kLink, from, to); err > 0) {
    return Status::FromErrno("link " + from + " " + to, err);
  }
  return base_.Link(from, to);
}

Status FaultFileSystem::Remove(const std::string& path) {
  if (int err = Check(FaultOp::kRemove, path); err > 0) return Failure("remove", path, err);
  return base_.Remove(path);
}

Status FaultFileSystem::SyncDir(const std::string& dir) {
  if (int err = Check(FaultOp::kSyncDir, dir); err > 0) return Failure("sync", dir, err);
  return base_.SyncDir(dir);
}

}  // namespace platform::testing
