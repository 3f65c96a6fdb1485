#include "libtorva/publisher/queue/memqueue/broker.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace torva::publisher::queue::memqueue {

Broker::Broker(const EffectiveSettings& settings, publisher::queue::ACKListener* listener,
               DebugLog log)
    : settings_(settings),
      capacity_(static_cast<uint64_t>(settings.max_events) + kHandoffRoom),
      listener_(listener),
      log_(std::move(log)),
      events_(capacity_),
      states_(capacity_),
      records_(capacity_) {}

Broker::~Broker() = default;

void Broker::Debug(std::string_view text) const {
  if (log_) log_(text);
}

std::unique_ptr<ProducerState> Broker::NewProducer(const publisher::queue::ProducerConfig& cfg) {
  auto p = std::make_unique<ProducerState>();
  p->cb = cfg.ack;
  if (p->cb) {
    p->drop_cb = cfg.on_drop;
    p->drop_on_cancel = cfg.drop_on_cancel;
  }
  return p;
}

void Broker::ReleaseProducer(std::unique_ptr<ProducerState> state) {
  std::unique_lock lk(mu_);
  state->done = true;
  // Only an acknowledging producer's state is referenced by queued events; it must live until
  // they are reported.
  if (state->cb && head_ != tail_) retired_.push_back({std::move(state), tail_});
  lk.unlock();
}

bool Broker::Publish(ProducerState* p, publisher::Event&& event, bool wait) {
  std::unique_lock lk(mu_);
  if (wait) {
    while (!p->done && !closed_ && !HasRoom()) {
      ++producers_waiting_;
      producers_cv_.wait(lk);
      --producers_waiting_;
    }
  }
  if (p->done || closed_) return false;
  if (!HasRoom()) {
    if (log_) Debug(fmt::format("Dropping event, queue is blocked (seq={}) ", p->seq));
    return false;
  }
  const size_t i = Index(tail_);
  events_[i] = std::move(event);
  states_[i] = ClientState{p->seq, p->cb ? p : nullptr};
  ++p->seq;
  ++tail_;
  Admit();
  return true;
}

int Broker::Cancel(ProducerState* p) {
  std::vector<publisher::Event> late;
  std::vector<uint32_t> late_seqs;
  int removed = 0;
  {
    std::lock_guard lk(mu_);
    p->done = true;
    if (producers_waiting_ > 0) producers_cv_.notify_all();  // its own Publish may wait
    if (!p->cb || !p->drop_on_cancel || p->cancelled) return 0;
    p->cancelled = true;
    removed = RemoveProducerEvents(p, late, late_seqs);
    Admit();
    WakeProducers();
  }
  for (size_t k = 0; k < late.size(); ++k) {
    if (log_) {
      Debug(fmt::format("cancelled producer - ignore event: {}\t{}\t{}", "{event}", late_seqs[k],
                        static_cast<const void*>(p)));
    }
    if (p->drop_cb) p->drop_cb(std::move(late[k]));
  }
  return removed;
}

int Broker::RemoveProducerEvents(ProducerState* p, std::vector<publisher::Event>& late,
                                 std::vector<uint32_t>& late_seqs) {
  std::vector<uint64_t> removed;  // stored positions, ascending
  uint64_t w = handed_;
  for (uint64_t pos = handed_; pos < tail_; ++pos) {
    const size_t i = Index(pos);
    if (states_[i].state == p) {
      if (pos < stored_) {
        removed.push_back(pos);
      } else {
        late.push_back(std::move(events_[i]));
        late_seqs.push_back(states_[i].seq);
      }
      continue;
    }
    if (w != pos) {
      const size_t j = Index(w);
      events_[j] = std::move(events_[i]);
      states_[j] = states_[i];
    }
    ++w;
  }
  for (uint64_t pos = w; pos < tail_; ++pos) {
    events_[Index(pos)] = publisher::Event{};
    states_[Index(pos)] = ClientState{};
  }
  tail_ = w;
  stored_ -= removed.size();
  if (settings_.Buffered()) RemapBuffers(removed);
  return static_cast<int>(removed.size());
}

// Moves the buffer boundaries over the removed positions and drops buffers left empty.
void Broker::RemapBuffers(const std::vector<uint64_t>& removed) {
  auto remap = [&](uint64_t b) {
    return b - static_cast<uint64_t>(std::lower_bound(removed.begin(), removed.end(), b) -
                                     removed.begin());
  };
  std::deque<uint64_t> ends;
  uint64_t prev = handed_;
  for (uint64_t e : flushed_ends_) {
    const uint64_t moved = remap(e);
    if (moved > prev) {
      ends.push_back(moved);
      prev = moved;
    }
  }
  flushed_ends_ = std::move(ends);
  cur_start_ = remap(cur_start_);
  const uint64_t cur_first = std::max(cur_start_, handed_);
  if (stored_ == cur_first) {
    // The current buffer is empty: it is neither ready nor waiting for a flush.
    cur_flushed_ = false;
    cur_start_ = stored_;
    flush_pending_ = false;
  }
  if (!flushed_ends_.empty() || cur_flushed_) WakeConsumers();
}

void Broker::Admit() {
  const uint64_t max = static_cast<uint64_t>(settings_.max_events);
  if (!settings_.Buffered()) {
    const uint64_t before = stored_;
    stored_ = std::min(tail_, head_ + max);
    if (stored_ != before) WakeConsumers();
    return;
  }
  while (stored_ < tail_ && stored_ - head_ < max) StoreBuffered();
}

// One event enters the current buffer; the buffer is handed to consumers when it reaches
// min_events, or when the flush timeout that its first event started elapses.
void Broker::StoreBuffered() {
  ++stored_;
  const uint64_t min = static_cast<uint64_t>(settings_.min_events);
  if (cur_flushed_) {
    // Already visible to consumers; once full, later events go to a new buffer.
    if (stored_ - std::max(cur_start_, handed_) >= min) {
      flushed_ends_.push_back(stored_);
      cur_start_ = stored_;
      cur_flushed_ = false;
    }
    WakeConsumers();
  } else if (stored_ - cur_start_ >= min) {
    flush_pending_ = false;
    flushed_ends_.push_back(stored_);
    cur_start_ = stored_;
    WakeConsumers();
  } else if (!flush_pending_) {
    flush_pending_ = true;
    flush_deadline_ = Clock::now() + settings_.flush_timeout;
    WakeConsumers();  // a waiting consumer now has a deadline to wait for
  }
}

void Broker::FireFlushTimerIfDue(Clock::time_point now) {
  if (!flush_pending_ || now < flush_deadline_) return;
  flush_pending_ = false;
  if (!cur_flushed_ && stored_ > cur_start_) cur_flushed_ = true;
}

uint64_t Broker::ReadyEnd() {
  uint64_t end = handed_;
  if (!settings_.Buffered()) {
    end = stored_;
  } else if (!flushed_ends_.empty()) {
    end = flushed_ends_.front();
  } else if (cur_flushed_) {
    end = stored_;
  }
  // A batch is a contiguous slice of the ring.
  const uint64_t to_array_end = capacity_ - handed_ % capacity_;
  return std::min(end, handed_ + to_array_end);
}

void Broker::WakeConsumers() {
  if (consumers_waiting_ > 0) consumers_cv_.notify_all();
}

void Broker::WakeProducers() {
  if (producers_waiting_ > 0) producers_cv_.notify_all();
}

platform::Result<Broker::Handout> Broker::Get(ConsumerState* c, int sz) {
  std::unique_lock lk(mu_);
  uint64_t end;
  for (;;) {
    if (c->closed || closed_) return publisher::queue::EndOfStream();
    if (settings_.Buffered()) FireFlushTimerIfDue(Clock::now());
    end = ReadyEnd();
    if (end > handed_) break;
    ++consumers_waiting_;
    if (settings_.Buffered() && flush_pending_) {
      consumers_cv_.wait_until(lk, flush_deadline_);
    } else {
      consumers_cv_.wait(lk);
    }
    --consumers_waiting_;
  }
  uint64_t count = end - handed_;
  if (sz > 0) count = std::min<uint64_t>(count, static_cast<uint64_t>(sz));
  const uint64_t start = handed_;
  handed_ += count;
  if (settings_.Buffered()) {
    if (!flushed_ends_.empty()) {
      if (flushed_ends_.front() == handed_) flushed_ends_.pop_front();
    } else if (handed_ == stored_) {
      // The flushed current buffer was emptied: later events start a new one.
      cur_flushed_ = false;
      cur_start_ = stored_;
    }
  }
  const uint64_t seq = batch_next_++;
  ACKRecord& rec = records_[seq % capacity_];
  rec.start = start;
  rec.count = static_cast<uint32_t>(count);
  rec.acked = false;
  counters_.batches_scheduled.fetch_add(1, std::memory_order_relaxed);
  counters_.events_scheduled.fetch_add(count, std::memory_order_relaxed);
  return Handout{seq, std::span<publisher::Event>(&events_[Index(start)], count)};
}

void Broker::ACK(uint64_t batch_seq) {
  std::lock_guard lk(mu_);
  records_[batch_seq % capacity_].acked = true;
  if (batch_seq == ack_next_) ack_cv_.notify_one();
}

platform::Status Broker::CloseConsumer(ConsumerState* c) {
  std::lock_guard lk(mu_);
  if (c->closed) return platform::Status::Error("already closed");
  c->closed = true;
  WakeConsumers();
  return platform::Status::OK();
}

void Broker::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  producers_cv_.notify_all();
  consumers_cv_.notify_all();
  ack_cv_.notify_all();
}

void Broker::RunACKLoop() {
  std::vector<std::unique_ptr<ProducerState>> freed;
  std::unique_lock lk(mu_);
  for (;;) {
    ack_cv_.wait(lk, [&] {
      return closed_ || (ack_next_ < batch_next_ && records_[Index(ack_next_)].acked);
    });
    if (closed_) return;
    // Later batches acknowledged before an earlier one wait for it; then they go together.
    const uint64_t first = records_[Index(ack_next_)].start;
    uint64_t n = 0, batches = 0;
    while (ack_next_ < batch_next_ && records_[Index(ack_next_)].acked) {
      ACKRecord& rec = records_[Index(ack_next_)];
      n += rec.count;
      rec.acked = false;
      ++ack_next_;
      ++batches;
    }
    lk.unlock();

    // The slots [first, first + n) stay reserved until head_ moves, so they are read and cleared
    // without the lock.
    if (n > 0) {
      if (listener_) listener_->OnACK(static_cast<int>(n));
      ReportProducers(first, n);
    }
    for (uint64_t pos = first; pos < first + n; ++pos) events_[Index(pos)] = publisher::Event{};
    counters_.events_acked.fetch_add(n, std::memory_order_relaxed);
    counters_.batches_acked.fetch_add(batches, std::memory_order_relaxed);
    if (log_) {
      Debug(fmt::format("ackloop: return ack to broker loop:{}", n));
      Debug("ackloop:  done send ack");
    }

    lk.lock();
    head_ += n;
    Admit();
    WakeProducers();
    TakeRetired(freed);
    if (!freed.empty()) {
      lk.unlock();
      freed.clear();  // their callbacks may own anything; destroy them without the lock
      lk.lock();
    }
  }
}

// Walks the acknowledged events from the newest to the oldest, so that the first event met of each
// producer is its newest: one callback per producer covers all its events up to that point.
void Broker::ReportProducers(uint64_t first, uint64_t n) {
  const auto started = std::chrono::steady_clock::now();
  if (log_) Debug(fmt::format("handle ACKs: {}", n));
  uint64_t total = 0;
  for (uint64_t k = n; k-- > 0;) {
    ClientState& cs = states_[Index(first + k)];
    ProducerState* p = cs.state;
    if (p == nullptr) continue;
    cs.state = nullptr;
    const uint32_t count = cs.seq - p->last_ack;
    if (count == 0 || count >= (1u << 31)) continue;  // covered by a report already made
    total += count;
    if (total > n && log_) {
      Debug(fmt::format("Too many events acked (expected={}, total={})", n, total));
    }
    if (log_) {
      Debug(fmt::format("broker ACK events: count={}, start-seq={}, end-seq={}\n", count,
                        p->last_ack + 1, cs.seq));
    }
    p->last_ack = cs.seq;
    p->cb(static_cast<int>(count));
  }
  if (log_) {
    const auto took = std::chrono::steady_clock::now() - started;
    Debug(fmt::format("handle ACK took: {}us",
                      std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
  }
}

void Broker::TakeRetired(std::vector<std::unique_ptr<ProducerState>>& out) {
  auto it = std::remove_if(retired_.begin(), retired_.end(), [&](Retired& r) {
    if (head_ < r.until && head_ != tail_) return false;
    out.push_back(std::move(r.state));
    return true;
  });
  retired_.erase(it, retired_.end());
}

}  // namespace torva::publisher::queue::memqueue
