// The memory queue's shared state: pre-sized ring storage, the flush logic of both modes and the
// in-order acknowledgement of batches. The public face (MemQueue, its producers, consumers and
// batches) is in memqueue.h; everything here is guarded by one mutex.
//
// Storage is one ring of `events` + kHandoffRoom slots addressed by ever-growing positions:
//   [head, handed)    handed out in batches, waiting for acknowledgement
//   [handed, stored)  stored and not yet handed out; in buffered mode cut into buffers
//   [stored, tail)    accepted by producers but waiting for room in the storage (the hand-off)
// stored - head never exceeds `events`; tail - stored never exceeds kHandoffRoom.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "libtorva/publisher/event.h"
#include "libtorva/publisher/queue/memqueue/settings.h"
#include "libtorva/publisher/queue/queue.h"
#include "platform/status.h"

namespace torva::publisher::queue::memqueue {

// Debug-level log lines of the queue. May be null.
using DebugLog = std::function<void(std::string_view)>;

// Events that producers may have accepted beyond the storage bound, waiting to be stored.
inline constexpr int kHandoffRoom = 20;

struct ProducerState {
  std::function<void(int)> cb;  // null: forgetful
  std::function<void(publisher::Event)> drop_cb;
  bool drop_on_cancel = false;
  bool done = false;       // no more publishing (cancelled or released)
  bool cancelled = false;  // its queued events were removed
  uint32_t seq = 1;        // sequence number of the next event
  uint32_t last_ack = 0;   // acknowledgement thread only
};

struct ConsumerState {
  bool closed = false;
};

// Counters of the acknowledgement path, updated with relaxed order.
struct Counters {
  std::atomic<uint64_t> events_acked{0};
  std::atomic<uint64_t> events_scheduled{0};  // handed out in batches
  std::atomic<uint64_t> batches_scheduled{0};
  std::atomic<uint64_t> batches_acked{0};
};

class Broker {
 public:
  struct Handout {
    uint64_t batch_seq;
    std::span<publisher::Event> events;
  };

  Broker(const EffectiveSettings& settings, publisher::queue::ACKListener* listener, DebugLog log);
  ~Broker();

  int MaxEvents() const { return settings_.max_events; }
  const Counters& counters() const { return counters_; }

  // Producers. NewProducer's state is owned by the caller until ReleaseProducer hands it back.
  std::unique_ptr<ProducerState> NewProducer(const publisher::queue::ProducerConfig& cfg);
  void ReleaseProducer(std::unique_ptr<ProducerState> state);
  bool Publish(ProducerState* p, publisher::Event&& event, bool wait);
  int Cancel(ProducerState* p);

  // Consumers.
  platform::Result<Handout> Get(ConsumerState* c, int sz);
  platform::Status CloseConsumer(ConsumerState* c);
  // Marks batch `batch_seq` acknowledged.
  void ACK(uint64_t batch_seq);

  // Ends every wait and the acknowledgement loop.
  void Close();
  // The acknowledgement thread's body; returns after Close.
  void RunACKLoop();

 private:
  // Stored beside every event, in a parallel array so that batches are plain spans of events.
  struct ClientState {
    uint32_t seq = 0;
    ProducerState* state = nullptr;  // null: forgetful producer, or already reported
  };
  struct ACKRecord {
    uint64_t start = 0;
    uint32_t count = 0;
    bool acked = false;
  };
  struct Retired {
    std::unique_ptr<ProducerState> state;
    uint64_t until;  // its events all lie before this position
  };
  using Clock = std::chrono::steady_clock;

  size_t Index(uint64_t pos) const { return static_cast<size_t>(pos % capacity_); }
  bool HasRoom() const { return tail_ - head_ < capacity_; }
  // Moves accepted events into the storage while it has room.
  void Admit();
  void StoreBuffered();
  // The end of the range a consumer may take from now (== handed_ when none).
  uint64_t ReadyEnd();
  void FireFlushTimerIfDue(Clock::time_point now);
  void WakeConsumers();
  void WakeProducers();
  // Removes p's unhanded events; returns the stored ones removed and moves late ones to `late`.
  int RemoveProducerEvents(ProducerState* p, std::vector<publisher::Event>& late,
                           std::vector<uint32_t>& late_seqs);
  void RemapBuffers(const std::vector<uint64_t>& removed);
  // Reports acknowledged positions [first, first + n) to the producers, newest first.
  void ReportProducers(uint64_t first, uint64_t n);
  void TakeRetired(std::vector<std::unique_ptr<ProducerState>>& out);
  void Debug(std::string_view text) const;

  const EffectiveSettings settings_;
  const uint64_t capacity_;
  publisher::queue::ACKListener* const listener_;
  const DebugLog log_;
  Counters counters_;

  std::mutex mu_;
  std::condition_variable producers_cv_;
  std::condition_variable consumers_cv_;
  std::condition_variable ack_cv_;
  int producers_waiting_ = 0;
  int consumers_waiting_ = 0;
  bool closed_ = false;

  std::vector<publisher::Event> events_;
  std::vector<ClientState> states_;
  uint64_t head_ = 0, handed_ = 0, stored_ = 0, tail_ = 0;

  // Buffered mode: ends of buffers ready for consumers (oldest first), then the current buffer
  // [cur_start_, stored_), which consumers may read once flushed.
  std::deque<uint64_t> flushed_ends_;
  uint64_t cur_start_ = 0;
  bool cur_flushed_ = false;
  bool flush_pending_ = false;
  Clock::time_point flush_deadline_;

  // Batches in hand-out order: records_[seq % capacity_] for seq in [ack_next_, batch_next_).
  std::vector<ACKRecord> records_;
  uint64_t batch_next_ = 0, ack_next_ = 0;

  std::vector<Retired> retired_;
};

}  // namespace torva::publisher::queue::memqueue
