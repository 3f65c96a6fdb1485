// The rotating file writer: appends to one file and, when the file would grow past a size limit or
// a time interval has passed, moves it aside as a numbered (or dated) backup and starts a fresh
// one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/fs.h"
#include "platform/status.h"

namespace torva::common::file {

// Why a rotation happened; only used in texts.
enum class RotateReason { kInitializing, kFileSize, kManualTrigger, kTimeInterval };
std::string_view RotateReasonText(RotateReason reason);

struct RotatorOptions {
  uint64_t max_size_bytes = 10 * 1024 * 1024;  // must be > 0
  uint32_t max_backups = 7;                    // at most kMaxBackupsLimit
  uint32_t permissions = 0600;                 // below 01000
  // 0 turns time-based rotation off; otherwise at least 1 s, truncated to whole seconds.
  std::chrono::nanoseconds interval{0};
  bool rotate_on_startup = true;
  bool redirect_stderr = false;
  // The wall clock; tests replace it. Empty means std::chrono::system_clock::now.
  std::function<std::chrono::system_clock::time_point()> clock = nullptr;
  // Where files are opened, written, renamed and removed; null means FileSystem::Default().
  // Tests pass a platform::testing::FaultFileSystem.
  platform::FileSystem* fs = nullptr;
};

inline constexpr uint32_t kMaxBackupsLimit = 1024;

// Thread-safe: Write, Sync, Rotate and Close serialise on one mutex, and rotation happens inside
// Write, so no write is ever split across two files. The file is opened lazily on the first Write.
class Rotator {
 public:
  // Validates the options; touches no file.
  static platform::Result<std::unique_ptr<Rotator>> New(std::string filename,
                                                        RotatorOptions options);
  ~Rotator();
  Rotator(const Rotator&) = delete;
  Rotator& operator=(const Rotator&) = delete;

  // Appends data, rotating first when needed. Data larger than the size limit is refused whole.
  platform::Result<size_t> Write(std::string_view data);
  // Appends records: the consecutive slices of `data` that end at the offsets `ends` (ascending,
  // the last one at most data.size()). Each record is placed as Write would place it alone, so no
  // record spans two files, but the records that land in the same file go out in one system call.
  // `on_failed(i, error)` is called for every record that was not written (larger than the size
  // limit, or lost with a failed open, rotation or write); the others are written. Returns the
  // number of records written.
  size_t WriteRecords(std::string_view data, std::span<const size_t> ends,
                      const std::function<void(size_t, const platform::Status&)>& on_failed);
  // Flushes the open file to stable storage (nothing to do when no file is open).
  platform::Status Sync();
  // Rotates now; the next Write opens a fresh file.
  platform::Status Rotate();
  platform::Status Close();

  const std::string& filename() const { return filename_; }

 private:
  using TimePoint = std::chrono::system_clock::time_point;
  Rotator(std::string filename, RotatorOptions options);

  TimePoint Now() const;
  // Opens or rotates as needed before `len` bytes are appended.
  platform::Status MakeRoomLocked(size_t len);
  platform::Status WriteAllLocked(std::string_view data);
  // Points the process's standard error at the current file when the options ask for it.
  void RedirectStderr();
  platform::Status OpenNewFile();
  platform::Status OpenFresh();
  platform::Status RotateLocked(RotateReason reason);
  platform::Status CloseLocked();
  platform::Status MoveSizeBackups();
  platform::Status PurgeSizeBackups();
  platform::Status MoveIntervalBackup();
  platform::Status PurgeIntervalBackups();
  // The date part of backup names for the period that contains t.
  std::string DatePart(TimePoint t) const;

  const std::string filename_;
  const RotatorOptions options_;
  const std::chrono::seconds interval_;

  platform::FileSystem& fs_;
  std::mutex mu_;
  std::unique_ptr<platform::File> file_;
  uint64_t size_ = 0;
  std::optional<TimePoint> last_rotate_;  // interval mode only
};

// Replaces path by tempfile, keeping the previous content as path + ".old". Only the final rename's
// failure is reported: a missing earlier file is not an error.
platform::Status SafeFileRotate(const std::string& path, const std::string& tempfile);

}  // namespace torva::common::file
