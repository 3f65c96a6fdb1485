// AckProgress: how far the output has acknowledged what one harvester has read, for the lag
// metrics; AckProgressTable: every harvester's progress, found by the id its states carry.
//
// Costs: the reading task stores one atomic per line and takes a lock only when it notes a new
// read time (at most every kMarkSpacing); the acknowledgement path takes the table's read lock and
// one progress lock per file per acknowledged list, never per line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

namespace kestrup::input::file {

class AckProgress {
 public:
  using Clock = std::chrono::system_clock;
  // Read times closer together than this share one mark: the age of the oldest pending line is
  // over-stated by less than this.
  static constexpr auto kMarkSpacing = std::chrono::milliseconds(50);
  // Marks kept at most; beyond, later lines are dated by the last mark (their age over-stated).
  static constexpr size_t kMaxMarks = 4096;

  // `offset`: where reading starts, acknowledged already.
  AckProgress(std::string file_key, int64_t offset);

  // Reading task: the line [start, end) was read at `read_time` and handed on.
  void Read(int64_t start, int64_t end, Clock::time_point read_time) {
    sent_.store(end, std::memory_order_relaxed);
    if (read_time - last_mark_ >= kMarkSpacing) AddMark(start, read_time);
  }
  // The file's size as the harvester last saw it.
  void SawSize(int64_t size) { size_.store(size, std::memory_order_relaxed); }

  // Acknowledgement path: the output acknowledged everything before `offset`.
  void Acked(int64_t offset);

  int64_t acked_offset() const { return acked_.load(std::memory_order_relaxed); }
  // max(size, read) - acked, never negative.
  int64_t lag_bytes() const;
  // Seconds since the oldest read but unacknowledged line was read; 0 when none is pending.
  double OldestUnackedAge(Clock::time_point now) const;
  bool pending() const {
    return acked_.load(std::memory_order_relaxed) < sent_.load(std::memory_order_relaxed);
  }
  const std::string& file_key() const { return file_key_; }

 private:
  struct Mark {
    int64_t start;  // lines starting here or later were read at `time` or later
    Clock::time_point time;
  };
  void AddMark(int64_t start, Clock::time_point time);

  const std::string file_key_;
  std::atomic<int64_t> sent_;
  std::atomic<int64_t> acked_;
  std::atomic<int64_t> size_{0};
  Clock::time_point last_mark_{};  // reading task only
  mutable std::mutex mu_;
  std::deque<Mark> marks_;  // guarded by mu_; ascending start
};

class AckProgressTable {
 public:
  // The process's table. Its first use registers the totals "kestrup.input.log.lag_bytes" (sum)
  // and "kestrup.input.log.oldest_unacked_age_seconds" (max) in the default metrics registry,
  // computed when read.
  static AckProgressTable& Shared();

  // Adds a progress and returns its id (never 0). Closed progresses of the same file are dropped:
  // the new harvester speaks for the file.
  uint64_t Add(std::shared_ptr<AckProgress> progress);
  // The harvester ended: the progress goes once nothing of it is pending any more.
  void Close(uint64_t id);
  // Applies acknowledged (id, offset) pairs, in order; unknown ids are ignored.
  void Acked(std::span<const std::pair<uint64_t, int64_t>> acks);

  int64_t TotalLagBytes() const;
  double MaxOldestUnackedAge(AckProgress::Clock::time_point now) const;
  size_t size() const;

 private:
  struct Entry {
    std::shared_ptr<AckProgress> progress;
    bool closed = false;
  };
  mutable std::shared_mutex mu_;
  std::unordered_map<uint64_t, Entry> entries_;
  uint64_t next_id_ = 1;  // guarded by mu_
};

}  // namespace kestrup::input::file
