// Log: the byte stream at the bottom of a harvester's reader chain. Reads the source, waits with a
// growing back-off at the end of the data, and ends reading with an error when a close condition
// holds (truncated, renamed, removed, inactive, closed).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "kestrup/harvester/log/config.h"
#include "kestrup/harvester/log/source.h"
#include "kestrup/input/file/content.h"
#include "libtorva/reader/reader.h"
#include "platform/fileid.h"
#include "platform/status.h"

namespace kestrup::harvester::log {

// The errors that end reading.
const platform::Status& ErrFileTruncate();  // "detected file being truncated"
const platform::Status& ErrRenamed();       // "file was renamed"
const platform::Status& ErrRemoved();       // "file was removed"
const platform::Status& ErrInactive();      // "file inactive"
const platform::Status& ErrClosed();        // "reader closed"
// Not an end: in parking mode, the data has ended for now and the reader should come back after
// parked_for(). Nothing was consumed with it.
const platform::Status& ErrWouldWait();  // "no new data yet"
// Whether `s` is the error `want` (compared by code and text).
inline bool IsError(const platform::Status& s, const platform::Status& want) { return s == want; }

// The marks of what a Log has read, as a harvester stamps them on the states of its lines.
struct ReadMarks {
  struct Tail {
    int64_t end = 0;
    int64_t len = 0;
    uint64_t hash = 0;
  };
  static constexpr size_t kTails = 4;
  std::array<Tail, kTails> tails{};  // the latest read positions, oldest first
  size_t count = 0;
  std::string head;  // the file's first bytes as read, up to kHeadBytes
  bool head_known = false;
};

class Log final : public torva::reader::ByteStream {
 public:
  // `source` must outlive the Log. Reading starts at the source's current position, which is the
  // offset from which truncation is judged.
  static platform::Result<std::unique_ptr<Log>> New(Source* source, const Config& config);

  // Returns as soon as some bytes were read. At the end of the data it waits (backoff, growing by
  // backoff_factor up to max_backoff, reset by every successful read) and tries again, unless a
  // close condition holds: then it returns that error (EndOfFile() for close_eof or a source
  // that cannot grow). After Close it returns ErrClosed().
  platform::Status Read(std::span<char> buf, size_t* n) override;

  // In parking mode Read does not wait at the end of the data: where it would wait, it returns
  // ErrWouldWait() instead (with bytes already read in this call it returns those first), and
  // parked_for() tells how long the caller should stay away. The back-off grows as if the wait
  // had passed. Set before the first Read.
  void SetParking(bool parking) { parking_ = parking; }
  std::chrono::nanoseconds parked_for() const { return parked_for_; }

  // Makes a Read in progress, and every later one, return ErrClosed() promptly. Any thread.
  void Close() {
    done_.request_stop();
    source_->Interrupt();
  }

  // The wait that the next end of data would use.
  std::chrono::nanoseconds backoff() const { return backoff_; }

  // The bytes before the starting offset, read when the file was opened: `head` its first
  // min(kHeadBytes, offset) bytes, `tail` up to kTailBytes just before the offset. Call before the
  // first Read. Without a seed, a Log that starts past offset 0 knows no head.
  void Seed(std::string_view head, std::string_view tail);
  // Changes whenever the marks change; cheap to poll from any thread.
  uint64_t marks_generation() const { return marks_gen_.load(std::memory_order_acquire); }
  // A copy of the marks (any thread).
  void CopyMarks(ReadMarks* out) const;

 private:
  Log(Source* source, const Config& config, int64_t offset);

  // What an error of the source means: nullopt-like OK to wait and retry, else the error to end.
  platform::Status CheckError(const platform::Status& err);
  // With close_renamed or close_removed: ErrRenamed() / ErrRemoved() when the file went away.
  platform::Status CheckFileDisappeared();
  // Keeps the head and tail bytes of `data`, just read at `at`.
  void NoteRead(int64_t at, std::string_view data);
  // Records the tail before offset_ as a mark of that position (once per position).
  void PushMark();
  // After the end of the data was seen: whether the bytes before `at` are still those read.
  platform::Status VerifyTail(int64_t at);
  // Waits for the current back-off or until Close, then grows the back-off if the time passed.
  void Wait();
  void GrowBackoff();

  Source* source_;
  const Config& config_;
  int64_t offset_;
  std::chrono::steady_clock::time_point last_time_read_;
  std::chrono::nanoseconds backoff_;
  std::stop_source done_;
  bool parking_ = false;
  // The source's status as CheckFileDisappeared took it for the read in progress, if it did.
  std::optional<platform::FileInfo> recent_stat_;
  std::chrono::nanoseconds parked_for_{0};

  // The last min(kTailBytes, offset_) bytes read; reading task only.
  std::array<char, input::file::kTailBytes> tail_{};
  int64_t tail_len_ = 0;
  // The end of the data was seen since the last bytes were read: the next bytes are only taken
  // once the bytes before them prove unchanged (a file truncated and written past the offset in
  // between reads as grown, not as truncated).
  bool after_eof_ = false;
  mutable std::mutex marks_mu_;
  ReadMarks marks_;  // guarded by marks_mu_
  std::atomic<uint64_t> marks_gen_{0};
};

}  // namespace kestrup::harvester::log
