/*
 * Merges the reports of all clients' trackers into one report per queue acknowledgement cycle and
 * builds the tracker chain for each client. OnACK announces how many events a cycle acknowledged;
 * the trackers then send messages with their shares, and the collector thread gathers them until
 * the shares add up and calls the single handler. One mutex and one condition variable guard both
 * queues, so every wait tests its own condition. ACKTracking holds the collector, if a handler was
 * set, and combines it with the client's callbacks, the pipeline's report going first. The handler
 * must be set before clients connect.
 */
#include "libtorva/publisher/pipeline/acker_pipeline.h"

#include <utility>

#include "libtorva/logp/stdlog.h"

namespace torva::publisher::pipeline {

PipelineEventCB::PipelineEventCB(Mode mode, publisher::PipelineACKHandler handler)
    : mode_(mode), handler_(std::move(handler)) {
  // Started in the constructor body, when all members Run uses have been initialised.
  thread_ = std::thread([this] { Run(); });
}

PipelineEventCB::~PipelineEventCB() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void PipelineEventCB::OnACK(int n) {
  std::unique_lock lk(mu_);
  const uint64_t ticket = ++acks_pushed_;
  acks_.push_back(n);
  cv_.notify_all();
  // Returning only after the collector has taken the count ensures that shares sent afterwards
  // find the cycle already open.
  cv_.wait(lk, [&] { return stop_ || acks_taken_ >= ticket; });
}

void PipelineEventCB::OnCounts(int total, int acked) {
  // Carries no values, as a counting handler needs just the total.
  Message m{{}, total, acked};
  Send(m);
}

void PipelineEventCB::OnEvents(PrivateList data, int acked) {
  // Read before the move, which leaves data without a dependable size.
  const int total = static_cast<int>(data.size());
  Message m{std::move(data), total, acked};
  Send(m);
}

void PipelineEventCB::Send(Message& m) {
  std::unique_lock lk(mu_);
  // Only a pointer is queued, which is one reason why Send blocks until the collector has dealt
  // with the message.
  messages_.push_back(&m);
  cv_.notify_all();
  // A message with filtered events alone need only be taken. One with acknowledged events holds
  // its tracker back until the handler has returned, so the client's callback comes after the
  // pipeline's.
  if (m.acked == 0) {
    cv_.wait(lk, [&] { return stop_ || m.taken; });
  } else {
    cv_.wait(lk, [&] { return stop_ || m.reported; });
  }
  if (stop_ && !m.taken) {
    // Never seen by the collector: withdraw it, it lives on the caller's stack.
    for (auto it = messages_.begin(); it != messages_.end(); ++it) {
      if (*it == &m) {
        messages_.erase(it);
        break;
      }
    }
  }
}

void PipelineEventCB::Append(Message& m, PrivateList& data) const {
  if (mode_ == Mode::kEvents) {
    for (auto& v : m.data) data.push_back(std::move(v));
  } else if (mode_ == Mode::kLastEvents && !m.data.empty()) {
    // One value per message, so a cycle with shares from two clients yields two last values.
    data.push_back(std::move(m.data.back()));
  }
}

void PipelineEventCB::Report(PrivateList data, int total) {
  switch (mode_) {
    case Mode::kCount:
      if (handler_.ack_count) handler_.ack_count(total);
      break;
    case Mode::kEvents:
      if (handler_.ack_events) handler_.ack_events(std::move(data));
      break;
    case Mode::kLastEvents:
      if (handler_.ack_last_events) handler_.ack_last_events(std::move(data));
      break;
  }
}

// Outside a cycle, filtered-only messages are reported one by one as they come. A cycle of `n`
// takes messages until their acknowledged counts add up to `n` and reports them together.
void PipelineEventCB::Run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stop_ || !acks_.empty() || !messages_.empty(); });
    if (stop_) return;
    PrivateList data;
    int total = 0;
    std::vector<Message*> waiting;  // acknowledged messages, told once reported
    if (!acks_.empty()) {
      const int n = acks_.front();
      acks_.pop_front();
      ++acks_taken_;
      cv_.notify_all();
      int acked = 0;
      // For n = 3, a message with total 3 and acked 2 followed by one with total 1 and acked 1
      // ends the cycle with total 4. Messages with acked 0 that arrive in between join the same
      // report.
      while (acked < n) {
        cv_.wait(lk, [&] { return stop_ || !messages_.empty(); });
        if (stop_) return;
        Message* m = messages_.front();
        messages_.pop_front();
        acked += m->acked;
        if (acked > n) torva::logp::StdLogPrint("ack count mismatch");
        Append(*m, data);
        total += m->total;
        // Set only after the values and counts have been read, since the sender of a filtered-only
        // message may return as soon as it sees this. Such messages are therefore kept out of the
        // waiting list.
        m->taken = true;
        if (m->acked > 0) waiting.push_back(m);
        cv_.notify_all();
      }
    } else {
      Message* m = messages_.front();
      messages_.pop_front();
      Append(*m, data);
      total = m->total;
      m->taken = true;
      if (m->acked > 0) waiting.push_back(m);
      cv_.notify_all();
    }
    // The handler runs unlocked, so trackers can queue messages during a slow report.
    lk.unlock();
    Report(std::move(data), total);
    lk.lock();
    for (Message* m : waiting) m->reported = true;
    cv_.notify_all();
  }
}

ACKTracking::ACKTracking() = default;
ACKTracking::~ACKTracking() = default;

platform::Status ACKTracking::SetACKHandler(publisher::PipelineACKHandler handler,
                                            bool clients_connected) {
  if (clients_connected) {
    return platform::Status::Error("can not set ack handler on already active pipeline");
  }
  const int set = (handler.ack_count ? 1 : 0) + (handler.ack_events ? 1 : 0) +
                  (handler.ack_last_events ? 1 : 0);
  if (set > 1) return platform::Status::Error("only one callback can be set");
  if (set == 0) {
    // An empty handler is valid and removes an earlier one.
    handler_.reset();
    return platform::Status::OK();
  }
  // The mode is worked out before the handler is moved into the collector.
  PipelineEventCB::Mode mode = handler.ack_count    ? PipelineEventCB::Mode::kCount
                               : handler.ack_events ? PipelineEventCB::Mode::kEvents
                                                    : PipelineEventCB::Mode::kLastEvents;
  handler_ = std::make_shared<PipelineEventCB>(mode, std::move(handler));
  return platform::Status::OK();
}

void ACKTracking::OnACK(int n) {
  // Without a handler there is no collector, and trackers report to their clients alone.
  if (handler_) handler_->OnACK(n);
}

// Builders. Without a handler the client's own callbacks are all there is; with one, every
// tracker reports to it first and the client's callback follows while the client is active.
std::unique_ptr<ACKer> ACKTracking::CreatePipelineACKer(bool can_drop) {
  if (!handler_) return NewNilACKer();
  // The tracker's own reference keeps the collector alive for as long as the tracker may report to
  // it. It also ties the tracker to the handler set at this moment.
  std::shared_ptr<PipelineEventCB> h = handler_;
  if (h->mode() == PipelineEventCB::Mode::kCount) {
    return MakeCountACK(can_drop, [h](int total, int acked) { h->OnCounts(total, acked); });
  }
  return NewEventDataACK(can_drop,
                         [h](PrivateList data, int acked) { h->OnEvents(std::move(data), acked); });
}

std::unique_ptr<ACKer> ACKTracking::CreateCountACKer(bool can_drop, std::function<void(int)> fn) {
  // Shared by the callback below and the guard that wraps it. It starts false and becomes true
  // when NewClientACKer builds the guard.
  auto active = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<PipelineEventCB> h = handler_;
  std::unique_ptr<ACKer> inner;
  if (!h) {
    inner = MakeCountACK(can_drop, [active, fn](int total, int) {
      if (active->load()) fn(total);
    });
  } else if (h->mode() == PipelineEventCB::Mode::kCount) {
    inner = MakeCountACK(can_drop, [h, active, fn](int total, int acked) {
      h->OnCounts(total, acked);
      // Tested after the pipeline's report, which may block, so a client that began closing in the
      // meantime gets no callback.
      if (active->load()) fn(total);
    });
  } else {
    // The handler wants values while the client wants a number, so the values are tracked and the
    // client's count is taken from the list size.
    inner = NewEventDataACK(can_drop, [h, active, fn](PrivateList data, int acked) {
      const int total = static_cast<int>(data.size());
      h->OnEvents(std::move(data), acked);
      if (active->load()) fn(total);
    });
  }
  return NewClientACKer(std::move(inner), active);
}

std::unique_ptr<ACKer> ACKTracking::CreateEventACKer(bool can_drop,
                                                     std::function<void(PrivateList)> fn) {
  auto active = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<PipelineEventCB> h = handler_;
  std::unique_ptr<ACKer> inner;
  if (!h) {
    inner = NewEventDataACK(can_drop, [active, fn](PrivateList data, int) {
      if (active->load()) fn(std::move(data));
    });
  } else if (h->mode() == PipelineEventCB::Mode::kCount) {
    // The reverse mix: the client wants values and the handler a number, so the collector gets
    // only the list size.
    inner = NewEventDataACK(can_drop, [h, active, fn](PrivateList data, int acked) {
      h->OnCounts(static_cast<int>(data.size()), acked);
      if (active->load()) fn(std::move(data));
    });
  } else {
    inner = NewEventDataACK(can_drop, [h, active, fn](PrivateList data, int acked) {
      // The client keeps its own copy: both see the same values.
      h->OnEvents(data, acked);
      if (active->load()) fn(std::move(data));
    });
  }
  return NewClientACKer(std::move(inner), active);
}

std::unique_ptr<ACKer> ACKTracking::MakeACKer(bool can_drop, ClientACKCallbacks cfg,
                                              std::chrono::nanoseconds wait_close,
                                              std::function<void()> after_close) {
  std::unique_ptr<ACKer> inner;
  // The first callback set wins: a client that sets both ack_count and ack_events gets only the
  // count.
  if (cfg.ack_count) {
    inner = CreateCountACKer(can_drop, std::move(cfg.ack_count));
  } else if (cfg.ack_events) {
    inner = CreateEventACKer(can_drop, std::move(cfg.ack_events));
  } else if (cfg.ack_last_event) {
    inner = CreateEventACKer(can_drop, [last = std::move(cfg.ack_last_event)](PrivateList list) {
      // The event tracker delivers the whole acknowledged stretch; for values {1, 2, 3} the client
      // receives 3.
      if (!list.empty()) last(std::move(list.back()));
    });
  } else if (wait_close > std::chrono::nanoseconds::zero()) {
    // The callback does nothing, but this path adds the active flag, so events are refused once
    // closing has reached the inner tracker.
    inner = CreateCountACKer(can_drop, [](int) {});
  } else {
    inner = CreatePipelineACKer(can_drop);
  }
  // With no time to wait, Close finishes on the caller's thread and no waiter is needed.
  if (wait_close <= std::chrono::nanoseconds::zero()) {
    return NewCloseACKer(std::move(inner), std::move(after_close));
  }
  return NewWaitACK(std::move(inner), wait_close, std::move(after_close));
}

}  // namespace torva::publisher::pipeline
