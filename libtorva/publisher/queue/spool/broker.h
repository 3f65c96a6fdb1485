// The disk spool's shared state and its two brokers. The public face (DiskSpool, its producers,
// consumers and batches) is in spool.h.
//
// The input broker (one thread) takes producers' events from a hand-off of 20, encodes them and
// appends them to the page file's write buffer; it flushes after `write.flush.events` events or
// `write.flush.timeout`, and the writer flushes by itself when its buffer is full. A flush tells
// the pipeline's listener and, on the flush-acknowledgement thread, the producers: with this queue
// an event counts as acknowledged once it is in the file. When the file is full or a flush fails
// the broker stops taking events (producers then wait, never losing one) until acknowledgements
// free pages, and tries again at least every second.
//
// The output side runs on the consumer's thread: Get reads records, decodes them (skipping, but
// still counting, records that do not decode) and hands them out as a batch, waiting for flushed
// events as `read.flush.timeout` says. The output acknowledgement thread removes the records of
// acknowledged batches from the file strictly in hand-out order, retrying every second while that
// fails.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libtorva/logp/logger.h"
#include "libtorva/publisher/event.h"
#include "libtorva/publisher/queue/queue.h"
#include "libtorva/publisher/queue/spool/codec.h"
#include "libtorva/publisher/queue/spool/pagefile/pagefile.h"
#include "libtorva/publisher/queue/spool/settings.h"
#include "platform/fs.h"
#include "platform/status.h"

namespace torva::publisher::queue::spool {

// Push requests producers may have placed beyond what the broker has taken.
inline constexpr size_t kEventsRoom = 20;
// A get request of size 0 or less asks for this many events.
inline constexpr int kDefaultBatchEvents = 2048;

struct ProducerState {
  std::function<void(int)> cb;  // null: forgetful
  std::function<void(publisher::Event)> drop_cb;
  bool drop_on_cancel = false;
  bool done = false;  // Publish answers false (under the input lock)
  std::atomic<bool> cancelled{false};
  uint32_t seq = 1;       // the next event's number; the publishing thread's
  uint32_t last_ack = 0;  // the flush-acknowledgement thread's
};

struct ConsumerState {
  bool closed = false;  // under the output lock
};

class Broker {
 public:
  struct Options {
    Codec codec = Codec::kCBOR;
    std::chrono::nanoseconds flush_timeout{std::chrono::seconds(1)};  // effective: >= 100 ms
    int64_t flush_events = 0;                                         // 0: no flush by count
    std::chrono::nanoseconds read_timeout{0};
    // How long a blocked input broker waits for freed pages before it tries again anyway.
    std::chrono::nanoseconds blocked_retry{std::chrono::seconds(1)};
  };

  // Opens the page file at `path` and starts the threads.
  static platform::Result<std::shared_ptr<Broker>> Start(publisher::queue::ACKListener* listener,
                                                         logp::Logger log, const Options& options,
                                                         platform::FileSystem& fs,
                                                         const std::string& path,
                                                         const pagefile::Options& file);
  ~Broker();

  // Producers.
  bool Publish(const std::shared_ptr<ProducerState>& p, publisher::Event&& event, bool wait);
  int Cancel(const std::shared_ptr<ProducerState>& p);

  // Consumers. A batch: its events and the number of its acknowledgement record.
  struct Handout {
    std::vector<publisher::Event> events;
    uint64_t ack_id = 0;
  };
  platform::Result<Handout> Get(ConsumerState* c, int sz);
  platform::Status CloseConsumer(ConsumerState* c);
  void ACK(uint64_t ack_id);

  // Ends the output side, then the input side (which flushes what is buffered), then closes the
  // file; returns the file's close error. Effective once.
  platform::Status Close();

  pagefile::Stats FileStats() const { return file_->stats(); }

 private:
  struct PushRequest {
    publisher::Event event;
    uint32_t seq = 0;
    std::shared_ptr<ProducerState> state;  // null for forgetful producers
  };
  struct ClientState {
    uint32_t seq = 0;
    std::shared_ptr<ProducerState> state;
  };
  struct ACKRecord {
    uint64_t total = 0;  // records consumed for the batch, undecodable ones included
    bool acked = false;
  };
  enum class InState { kEmpty, kWithTimer, kBlocked };
  enum class Appended { kDropped, kFailed, kOK };
  using Clock = std::chrono::steady_clock;

  Broker(publisher::queue::ACKListener* listener, logp::Logger log, const Options& options);

  // --- Input side (the input broker thread unless noted).
  void RunInput();
  // Waits for requests, space or the end (or `until`), with in_mu_ held by `lock`.
  void Wait(std::unique_lock<std::mutex>& lock, std::optional<Clock::time_point> until);
  void HandlePush(PushRequest req);
  // Stops taking events until freed pages or the retry time let the broker try again.
  void Block();
  Appended Append(PushRequest& req);
  bool FlushFile();
  // After freed pages or the retry time: flush, then write the rest of the last event.
  void TryUnblock();
  // At the end: the rest of the last event and a last flush.
  void WriteOut();
  void StartTimer() { flush_deadline_ = Clock::now() + options_.flush_timeout; }
  // The page file's callbacks.
  void OnFlush(uint64_t n);                    // on the thread that flushed
  void OnFileACK(uint64_t n, uint64_t pages);  // on the output acknowledgement thread
  void RunFlushACK();
  void ReportProducers(std::vector<ClientState>& states, uint64_t n);

  // --- Output side.
  // Reads up to `n` events into kept_; false with `err` set on a read error.
  bool Collect(size_t n, platform::Status* err);
  uint64_t NewACKRecord(uint64_t total, bool acked);
  void RunOutputACK();

  publisher::queue::ACKListener* const listener_;
  const logp::Logger log_;
  const Options options_;
  std::unique_ptr<pagefile::PageFile> file_;

  // Input: producers, the broker thread and the flush callback meet here.
  std::mutex in_mu_;
  std::condition_variable in_cv_;    // the broker waits for requests, space or the end
  std::condition_variable prod_cv_;  // producers wait for room
  std::deque<PushRequest> events_;
  int producers_waiting_ = 0;
  bool in_waiting_ = false;
  size_t wake_at_ = 1;  // requests that make a producer wake the waiting broker
  bool in_closed_ = false;
  bool space_freed_ = false;  // an acknowledgement freed pages since the broker last looked

  // The input broker thread's own.
  std::deque<PushRequest> taken_;  // taken from events_, not handled yet
  InState state_ = InState::kEmpty;
  Clock::time_point flush_deadline_;
  Clock::time_point retry_deadline_;
  int64_t buffered_events_ = 0;
  std::string pending_;  // bytes of the last event the writer did not take yet
  Encoder encoder_;

  // Client states of appended events, in append order.
  std::mutex states_mu_;
  std::deque<ClientState> client_states_;

  // Flushed counts to the flush-acknowledgement thread (room for 3).
  std::mutex flush_mu_;
  std::condition_variable flush_cv_;
  std::deque<uint64_t> sig_flush_;
  bool ack_done_ = false;

  // Output.
  std::mutex out_mu_;
  std::condition_variable out_cv_;
  int64_t available_ = 0;  // flushed events not yet read
  bool out_closed_ = false;
  std::mutex get_mu_;                   // one Get reads at a time; Close waits for it
  std::vector<publisher::Event> kept_;  // read for the batch being filled
  uint64_t kept_consumed_ = 0;          // records consumed for it
  std::string record_;                  // the decoder's buffer

  // Acknowledgement records in hand-out order: records_[id - first_record_].
  std::mutex ack_mu_;
  std::condition_variable ack_cv_;
  std::deque<ACKRecord> records_;
  uint64_t first_record_ = 0;
  bool ack_closed_ = false;

  std::once_flag close_once_;
  platform::Status close_status_;
  std::thread in_thread_;         // the input broker
  std::thread flush_ack_thread_;  // tells producers of flushed events
  std::thread out_ack_thread_;    // removes acknowledged records from the file
};

}  // namespace torva::publisher::queue::spool
