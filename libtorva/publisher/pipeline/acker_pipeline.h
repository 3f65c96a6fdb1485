// The pipeline's side of acknowledgement tracking: the pipeline-wide handler and the tracker each
// client gets.
//
// The queue reports every acknowledgement cycle first here (OnACK, with the cycle's total) and
// then to the producers, whose trackers report their events back to the pipeline-wide handler. The
// handler's collector gathers exactly the events of one cycle, the filtered-out events among them
// included, and reports them with a single call, in publish order per client.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "libtorva/publisher/client.h"
#include "libtorva/publisher/pipeline/acker.h"
#include "platform/status.h"

namespace torva::publisher::pipeline {

// The collector behind a pipeline-wide handler. Runs its own thread for the life of the object.
class PipelineEventCB {
 public:
  enum class Mode { kCount = 1, kEvents = 2, kLastEvents = 3 };

  PipelineEventCB(Mode mode, publisher::PipelineACKHandler handler);
  ~PipelineEventCB();

  Mode mode() const { return mode_; }

  // A queue acknowledgement cycle of `n` events; returns once the collector has taken it.
  void OnACK(int n);
  // Tracker callbacks. With `acked` > 0 they return once the events were reported; filtered-only
  // reports (acked == 0) return once the collector has taken them.
  void OnCounts(int total, int acked);
  void OnEvents(PrivateList data, int acked);

 private:
  struct Message {
    PrivateList data;
    int total = 0;
    int acked = 0;
    bool taken = false;
    bool reported = false;
  };

  void Send(Message& m);
  void Run();
  void Append(Message& m, PrivateList& data) const;
  void Report(PrivateList data, int total);

  const Mode mode_;
  const publisher::PipelineACKHandler handler_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> acks_;
  uint64_t acks_pushed_ = 0, acks_taken_ = 0;
  std::deque<Message*> messages_;
  bool stop_ = false;
  std::thread thread_;
};

// Callbacks of one client, as in its ClientConfig.
struct ClientACKCallbacks {
  std::function<void(int count)> ack_count = nullptr;
  std::function<void(PrivateList privates)> ack_events = nullptr;
  std::function<void(torva::Private last)> ack_last_event = nullptr;
};

// Holds the pipeline-wide handler and builds every client's tracker against it.
class ACKTracking {
 public:
  ACKTracking();
  ~ACKTracking();

  // Installs the pipeline-wide handler: "can not set ack handler on already active pipeline" once
  // a client has connected (`clients_connected`), "only one callback can be set" when more than one
  // callback is given; none removes the handler. On error the earlier handler stays.
  platform::Status SetACKHandler(publisher::PipelineACKHandler handler, bool clients_connected);

  // The queue's acknowledgement listener: forwards the cycle's total to the handler, if any.
  void OnACK(int n);

  // The tracker of a client. `can_drop`: the client has a processing chain that may filter events
  // out. A positive `wait_close` makes Close wait that long for outstanding acknowledgements;
  // `after_close` runs once the tracker is closed.
  std::unique_ptr<ACKer> MakeACKer(bool can_drop, ClientACKCallbacks cfg,
                                   std::chrono::nanoseconds wait_close,
                                   std::function<void()> after_close);

 private:
  std::unique_ptr<ACKer> CreatePipelineACKer(bool can_drop);
  std::unique_ptr<ACKer> CreateCountACKer(bool can_drop, std::function<void(int)> fn);
  std::unique_ptr<ACKer> CreateEventACKer(bool can_drop, std::function<void(PrivateList)> fn);

  std::shared_ptr<PipelineEventCB> handler_;  // null: no pipeline-wide handler
};

}  // namespace torva::publisher::pipeline
