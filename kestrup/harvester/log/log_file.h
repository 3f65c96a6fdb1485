// Log: the byte stream at the bottom of a harvester's reader chain. Reads the source, waits with a
// growing back-off at the end of the data, and ends reading with an error when a close condition
// holds (truncated, renamed, removed, inactive, closed).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>

#include "kestrup/harvester/log/config.h"
#include "kestrup/harvester/log/source.h"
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

 private:
  Log(Source* source, const Config& config, int64_t offset);

  // What an error of the source means: nullopt-like OK to wait and retry, else the error to end.
  platform::Status CheckError(const platform::Status& err);
  // With close_renamed or close_removed: ErrRenamed() / ErrRemoved() when the file went away.
  platform::Status CheckFileDisappeared();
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
};

}  // namespace kestrup::harvester::log
