/*
 * Measures how far acknowledgements trail behind reading, per file and in total. The reading task
 * moves sent_ forward and leaves time marks; AckProgressTable::Acked finds a progress by id, moves
 * acked_ and drops marks no longer needed. Where both locks are held, the table's is taken before
 * the progress's.
 */
#include "kestrup/input/file/ack_progress.h"

#include <algorithm>
#include <vector>

#include "kestrup/input/file/computed_var.h"
#include "libtorva/monitoring/namespace.h"

namespace kestrup::input::file {

AckProgress::AckProgress(std::string file_key, int64_t offset)
    : file_key_(std::move(file_key)), sent_(offset), acked_(offset) {}

// The reading task alone uses last_mark_, so it needs no lock. It advances even when the list is
// full, which keeps Read from coming here for every line.
void AckProgress::AddMark(int64_t start, Clock::time_point time) {
  last_mark_ = time;
  std::lock_guard lock(mu_);
  if (marks_.size() < kMaxMarks) marks_.push_back({start, time});
}

// With marks at 100, 110 and 120, Acked(110) drops just the first. The last mark stays even when
// everything is acknowledged, since a line read soon after it adds no mark and is dated by it.
void AckProgress::Acked(int64_t offset) {
  std::lock_guard lock(mu_);
  acked_.store(offset, std::memory_order_relaxed);
  // The first mark dates the line at `offset`: drop those that only date lines before it.
  while (marks_.size() >= 2 && marks_[1].start <= offset) marks_.pop_front();
}

int64_t AckProgress::lag_bytes() const {
  // The size seen may be older than the reading: size 10 with 40 bytes read and none acknowledged
  // is a lag of 40.
  const int64_t seen =
      std::max(size_.load(std::memory_order_relaxed), sent_.load(std::memory_order_relaxed));
  return std::max<int64_t>(0, seen - acked_.load(std::memory_order_relaxed));
}

double AckProgress::OldestUnackedAge(Clock::time_point now) const {
  std::lock_guard lock(mu_);
  if (!pending() || marks_.empty()) return 0;
  // The system clock can be set back, which would make the difference negative.
  return std::max(0.0, std::chrono::duration<double>(now - marks_.front().time).count());
}

AckProgressTable& AckProgressTable::Shared() {
  // The table is never deleted, so the pointer held by the registered metrics stays valid until
  // the process ends.
  static AckProgressTable* table = [] {
    auto* t = new AckProgressTable();
    namespace mon = torva::monitoring;
    // Another package may have registered the names first; the totals then stay unseen.
    (void)mon::Default()->Add("kestrup.input.log.lag_bytes",
                              std::make_shared<ComputedInt>([t] { return t->TotalLagBytes(); }),
                              mon::Mode::kFull);
    (void)mon::Default()->Add("kestrup.input.log.oldest_unacked_age_seconds",
                              std::make_shared<ComputedFloat>([t] {
                                return t->MaxOldestUnackedAge(AckProgress::Clock::now());
                              }),
                              mon::Mode::kFull);
    return t;
  }();
  return *table;
}

uint64_t AckProgressTable::Add(std::shared_ptr<AckProgress> progress) {
  std::unique_lock lock(mu_);
  // Must come before progress is moved from below, as it compares the key. Open progresses of the
  // same file stay.
  std::erase_if(entries_, [&](const auto& e) {
    return e.second.closed && e.second.progress->file_key() == progress->file_key();
  });
  const uint64_t id = next_id_++;
  entries_.emplace(id, Entry{std::move(progress), false});
  return id;
}

void AckProgressTable::Close(uint64_t id) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  // The exclusive lock keeps the table's Acked out: a final acknowledgement either came before,
  // and the entry goes here, or comes later, sees closed and removes it.
  if (it->second.progress->pending()) {
    it->second.closed = true;
  } else {
    entries_.erase(it);
  }
}

void AckProgressTable::Acked(std::span<const std::pair<uint64_t, int64_t>> acks) {
  // Erasing needs the exclusive lock and std::shared_mutex cannot upgrade a shared one, so
  // finished ids are collected first and erased in a second pass.
  std::vector<uint64_t> done;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, offset] : acks) {
      auto it = entries_.find(id);
      if (it == entries_.end()) continue;
      it->second.progress->Acked(offset);
      if (it->second.closed && !it->second.progress->pending()) done.push_back(id);
    }
  }
  if (done.empty()) return;
  std::unique_lock lock(mu_);
  for (uint64_t id : done) {
    auto it = entries_.find(id);
    // Checked again because another call may have erased the entry between the two locks, and an
    // id can be listed twice.
    if (it != entries_.end() && it->second.closed && !it->second.progress->pending()) {
      entries_.erase(it);
    }
  }
}

int64_t AckProgressTable::TotalLagBytes() const {
  std::shared_lock lock(mu_);
  // Closed entries count too while they have lines pending.
  int64_t sum = 0;
  for (const auto& [id, e] : entries_) sum += e.progress->lag_bytes();
  return sum;
}

double AckProgressTable::MaxOldestUnackedAge(AckProgress::Clock::time_point now) const {
  std::shared_lock lock(mu_);
  double max = 0;
  for (const auto& [id, e] : entries_) max = std::max(max, e.progress->OldestUnackedAge(now));
  return max;
}

size_t AckProgressTable::size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

}  // namespace kestrup::input::file
