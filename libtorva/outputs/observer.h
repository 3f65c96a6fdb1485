// Observer: the output statistics every output reports to, and Stats, the one kept in the metrics
// registry "output".
#pragma once

#include <cstdint>
#include <memory>

#include "libtorva/monitoring/metrics.h"
#include "platform/status.h"

namespace torva::outputs {

// Called by all clients of a group at once; implementations are thread-safe.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void Acked(int n) = 0;
  virtual void Cancelled(int n) = 0;
  virtual void Dropped(int n) = 0;
  virtual void Duplicate(int n) = 0;
  virtual void ErrTooMany(int n) = 0;
  virtual void Failed(int n) = 0;
  virtual void NewBatch(int n) = 0;
  virtual void ReadBytes(int n) = 0;
  virtual void ReadError(const platform::Status& error) = 0;
  virtual void WriteBytes(int n) = 0;
  virtual void WriteError(const platform::Status& error) = 0;
};

// Does nothing; stands in when the pipeline runs without a metrics registry.
class NilObserver : public Observer {
 public:
  void Acked(int) override {}
  void Cancelled(int) override {}
  void Dropped(int) override {}
  void Duplicate(int) override {}
  void ErrTooMany(int) override {}
  void Failed(int) override {}
  void NewBatch(int) override {}
  void ReadBytes(int) override {}
  void ReadError(const platform::Status&) override {}
  void WriteBytes(int) override {}
  void WriteError(const platform::Status&) override {}
};

std::shared_ptr<Observer> NewNilObserver();

// Unsigned counters in `registry` (events.batches, events.total, events.active, events.acked,
// events.failed, events.dropped, events.duplicates, events.toomany, write.bytes, write.errors,
// read.bytes, read.errors). events.active rises with NewBatch and falls with every outcome.
class Stats final : public Observer {
 public:
  // The counters are added to `registry`, which must not hold them yet.
  explicit Stats(monitoring::Registry* registry);

  void Acked(int n) override;
  void Cancelled(int n) override;
  void Dropped(int n) override;
  void Duplicate(int n) override;
  void ErrTooMany(int n) override;
  void Failed(int n) override;
  void NewBatch(int n) override;
  void ReadBytes(int n) override;
  void ReadError(const platform::Status& error) override;
  void WriteBytes(int n) override;
  void WriteError(const platform::Status& error) override;

 private:
  void Done(int n);

  std::shared_ptr<monitoring::Uint> batches_, total_, active_, acked_, failed_, dropped_,
      duplicates_, toomany_, write_bytes_, write_errors_, read_bytes_, read_errors_;
};

}  // namespace torva::outputs
