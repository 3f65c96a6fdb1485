// Test support for outputs: a batch that records how the output ended it, and an observer that
// counts what it is told. For tests only.
#pragma once

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "libtorva/outputs/batch.h"
#include "libtorva/outputs/observer.h"

namespace torva::outputs::testing {

class RecordingBatch final : public Batch {
 public:
  explicit RecordingBatch(std::vector<publisher::Event> events) : events_(std::move(events)) {}
  std::span<publisher::Event> Events() override { return events_; }
  void ACK() override { End("ack"); }
  void Drop() override { End("drop"); }
  void Retry() override { End("retry"); }
  void RetryEvents(std::vector<publisher::Event> e) override {
    End("retry_events");
    Return(std::move(e));
  }
  void Cancelled() override { End("cancelled"); }
  void CancelledEvents(std::vector<publisher::Event> e) override {
    End("cancelled_events");
    Return(std::move(e));
  }

  // The ending call ("ack", "drop", ...); "" while the batch is open.
  std::string outcome;
  // How many endings there were: exactly one is the contract.
  int endings = 0;
  size_t returned = 0;
  // The events handed back with RetryEvents or CancelledEvents.
  std::vector<publisher::Event> returned_events;

 private:
  void Return(std::vector<publisher::Event> e) {
    returned = e.size();
    returned_events = std::move(e);
  }
  void End(const char* how) {
    outcome = how;
    ++endings;
  }
  std::vector<publisher::Event> events_;
};

class CountingObserver final : public Observer {
 public:
  void Acked(int n) override { acked += n; }
  void Cancelled(int n) override { cancelled += n; }
  void Dropped(int n) override { dropped += n; }
  void Duplicate(int n) override { duplicates += n; }
  void ErrTooMany(int n) override { too_many += n; }
  void Failed(int n) override { failed += n; }
  void NewBatch(int n) override {
    ++batches;
    total += n;
  }
  void ReadBytes(int n) override { read_bytes += n; }
  void ReadError(const platform::Status&) override { ++read_errors; }
  void WriteBytes(int n) override { write_bytes += n; }
  void WriteError(const platform::Status&) override { ++write_errors; }

  std::atomic<int64_t> acked{0}, cancelled{0}, dropped{0}, duplicates{0}, too_many{0}, failed{0},
      batches{0}, total{0}, read_bytes{0}, read_errors{0}, write_bytes{0}, write_errors{0};
};

}  // namespace torva::outputs::testing
