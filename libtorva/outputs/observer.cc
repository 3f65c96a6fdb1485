/*
 * Counts what happens to events and bytes in an output, using counters registered under fixed
 * names. A new batch raises the active count, and each outcome lowers it again through one shared
 * helper, so the gauge is right only if every event gets exactly one outcome. For example, a batch
 * of 10 with 7 acked and 3 failed brings it back to 0.
 */
#include "libtorva/outputs/observer.h"

namespace torva::outputs {

std::shared_ptr<Observer> NewNilObserver() { return std::make_shared<NilObserver>(); }

Stats::Stats(monitoring::Registry* registry)
    : batches_(monitoring::NewUint(registry, "events.batches")),
      total_(monitoring::NewUint(registry, "events.total")),
      active_(monitoring::NewUint(registry, "events.active")),
      acked_(monitoring::NewUint(registry, "events.acked")),
      failed_(monitoring::NewUint(registry, "events.failed")),
      dropped_(monitoring::NewUint(registry, "events.dropped")),
      duplicates_(monitoring::NewUint(registry, "events.duplicates")),
      toomany_(monitoring::NewUint(registry, "events.toomany")),
      write_bytes_(monitoring::NewUint(registry, "write.bytes")),
      write_errors_(monitoring::NewUint(registry, "write.errors")),
      read_bytes_(monitoring::NewUint(registry, "read.bytes")),
      read_errors_(monitoring::NewUint(registry, "read.errors")) {}

// The count is unsigned, so no more events may be finished than NewBatch announced.
void Stats::Done(int n) { active_->Sub(static_cast<uint64_t>(n)); }

void Stats::Acked(int n) {
  acked_->Add(static_cast<uint64_t>(n));
  Done(n);
}
// Cancelled events have no counter of their own; they only leave the active count.
void Stats::Cancelled(int n) { Done(n); }
void Stats::Dropped(int n) {
  dropped_->Add(static_cast<uint64_t>(n));
  Done(n);
}
void Stats::Duplicate(int n) {
  duplicates_->Add(static_cast<uint64_t>(n));
  Done(n);
}
// Leaves the active count alone, so these events still need an outcome reported separately.
void Stats::ErrTooMany(int n) { toomany_->Add(static_cast<uint64_t>(n)); }
void Stats::Failed(int n) {
  failed_->Add(static_cast<uint64_t>(n));
  Done(n);
}
void Stats::NewBatch(int n) {
  batches_->Inc();
  total_->Add(static_cast<uint64_t>(n));
  active_->Add(static_cast<uint64_t>(n));
}
void Stats::ReadBytes(int n) { read_bytes_->Add(static_cast<uint64_t>(n)); }
void Stats::ReadError(const platform::Status&) { read_errors_->Inc(); }
void Stats::WriteBytes(int n) { write_bytes_->Add(static_cast<uint64_t>(n)); }
void Stats::WriteError(const platform::Status&) { write_errors_->Inc(); }

}  // namespace torva::outputs
