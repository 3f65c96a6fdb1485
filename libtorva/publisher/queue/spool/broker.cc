/*
 * Moves events from producers into a page file and from there to consumers, using three threads
 * besides the callers' own. Publish fills events_, the input thread encodes and writes those
 * events, and a flush makes them readable through available_ and queues their count for the thread
 * that calls the producers back. Producers are therefore told when an event is flushed, not when a
 * consumer acknowledges it. Get reads the file on the caller's thread and notes the records used
 * in records_; the output thread removes acknowledged ones from the file in order, which can free
 * pages and restart blocked input.
 */
#include "libtorva/publisher/queue/spool/broker.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace torva::publisher::queue::spool {

namespace {
// Flushed counts waiting for the flush-acknowledgement thread.
constexpr size_t kFlushSignalRoom = 3;
// Producers wake a busy input broker once this many requests wait.
constexpr int64_t kWakeBatch = kEventsRoom / 2;
}  // namespace

Broker::Broker(publisher::queue::ACKListener* listener, logp::Logger log, const Options& options)
    : listener_(listener), log_(std::move(log)), options_(options), encoder_(options.codec) {}

Broker::~Broker() { (void)Close(); }

platform::Result<std::shared_ptr<Broker>> Broker::Start(publisher::queue::ACKListener* listener,
                                                        logp::Logger log, const Options& options,
                                                        platform::FileSystem& fs,
                                                        const std::string& path,
                                                        const pagefile::Options& file) {
  // The callbacks and threads hold the plain pointer. A shared_ptr kept inside file_ would make
  // the broker own itself, and its destructor, which calls Close, would not run.
  std::shared_ptr<Broker> b(new Broker(listener, std::move(log), options));
  Broker* raw = b.get();
  SKARVEL_ASSIGN_OR_RETURN(b->file_,
                           pagefile::PageFile::Open(
                               fs, path, file, [raw](uint64_t n) { raw->OnFlush(n); },
                               [raw](uint64_t n, uint64_t pages) { raw->OnFileACK(n, pages); }));
  // Events already in the file are handed out before new ones.
  b->available_ = static_cast<int64_t>(b->file_->stats().records);
  // The threads start last, since they rely on file_ and available_ being set. When Open fails,
  // the function has already returned, and Close finds no thread to join.
  b->in_thread_ = std::thread([raw] { raw->RunInput(); });
  b->flush_ack_thread_ = std::thread([raw] { raw->RunFlushACK(); });
  b->out_ack_thread_ = std::thread([raw] { raw->RunOutputACK(); });
  return b;
}

platform::Status Broker::Close() {
  // The order matters: consumers and the output thread stop first, then the input thread, whose
  // last writes can still queue flushed counts, then the thread that reports those counts, and the
  // file closes last. Later calls, the destructor's included, return the stored status.
  std::call_once(close_once_, [this] {
    {
      std::lock_guard lock(out_mu_);
      out_closed_ = true;
      out_cv_.notify_all();
    }
    {
      std::lock_guard lock(ack_mu_);
      ack_closed_ = true;
      ack_cv_.notify_all();
    }
    if (out_ack_thread_.joinable()) out_ack_thread_.join();
    { std::lock_guard wait_for_get(get_mu_); }
    {
      // A Get that was reading has released get_mu_ by now, and a later one returns end of stream
      // before it touches the reader, because out_closed_ is set.
      std::lock_guard lock(in_mu_);
      in_closed_ = true;
      in_cv_.notify_all();
      prod_cv_.notify_all();
    }
    if (in_thread_.joinable()) in_thread_.join();
    if (flush_ack_thread_.joinable()) flush_ack_thread_.join();
    if (file_) close_status_ = file_->Close();
  });
  return close_status_;
}

// ---- Producers.

bool Broker::Publish(const std::shared_ptr<ProducerState>& p, publisher::Event&& event, bool wait) {
  // Every return of false comes before the event is moved, so the caller keeps it. The
  // producers_waiting_ count lets Cancel and the input thread skip the notification when nobody
  // waits for room.
  std::unique_lock lock(in_mu_);
  if (wait) {
    while (!p->done && !in_closed_ && events_.size() >= kEventsRoom) {
      ++producers_waiting_;
      prod_cv_.wait(lock);
      --producers_waiting_;
    }
  }
  if (p->done || in_closed_) return false;
  if (events_.size() >= kEventsRoom) {
    log_.Debugf("Dropping event, queue is blocked (seq={}) ", p->seq);
    return false;
  }
  // A producer without a callback is stored as null, meaning nobody to tell. The sequence number
  // is taken under in_mu_, so it follows the order of events_.
  events_.push_back(PushRequest{std::move(event), p->seq, p->cb ? p : nullptr});
  ++p->seq;
  if (in_waiting_ && events_.size() >= wake_at_) in_cv_.notify_one();
  return true;
}

// The producer's events are in the file or on their way to it: nothing is removed.
int Broker::Cancel(const std::shared_ptr<ProducerState>& p) {
  std::lock_guard lock(in_mu_);
  p->done = true;
  // Producers share prod_cv_, so all are woken: notify_one could pick another producer, which
  // would find the queue still full and sleep again while the cancelled one stayed blocked.
  if (producers_waiting_ > 0) prod_cv_.notify_all();
  if (p->cb && p->drop_on_cancel) p->cancelled = true;
  return 0;
}

// ---- The input broker.

void Broker::RunInput() {
  log_.Infof("spool input eventloop start");
  std::unique_lock lock(in_mu_);
  while (!in_closed_) {
    // While blocked, nothing is taken from events_, so it fills up and holds the producers back. A
    // retry comes when OnFileACK reports freed pages or, failing that, at retry_deadline_.
    if (state_ == InState::kBlocked) {
      if (space_freed_ || Clock::now() >= retry_deadline_) {
        space_freed_ = false;
        lock.unlock();
        TryUnblock();
        lock.lock();
        continue;
      }
      Wait(lock, retry_deadline_);
      continue;
    }
    space_freed_ = false;  // nothing waits for room
    const bool due = state_ == InState::kWithTimer && Clock::now() >= flush_deadline_;
    // Requests are taken all at once; those that came before the flush time go with the flush.
    if (!events_.empty() && (due || taken_.empty())) {
      // Requests left over from a blocked spell may still be in taken_; new ones go behind them,
      // which keeps publish order.
      for (PushRequest& r : events_) taken_.push_back(std::move(r));
      events_.clear();
      if (producers_waiting_ > 0) prod_cv_.notify_all();
    }
    if (!taken_.empty()) {
      // File work runs without in_mu_, so producers can go on publishing and OnFileACK can take
      // the lock. If HandlePush blocks halfway, the remaining requests stay in taken_ until the
      // state changes.
      lock.unlock();
      while (!taken_.empty() && state_ != InState::kBlocked) {
        PushRequest req = std::move(taken_.front());
        taken_.pop_front();
        HandlePush(std::move(req));
      }
      lock.lock();
      continue;
    }
    if (due) {
      lock.unlock();
      if (!FlushFile()) {
        Block();
      } else if (buffered_events_ > 0) {
        StartTimer();
      } else {
        state_ = InState::kEmpty;
      }
      lock.lock();
      continue;
    }
    Wait(lock, state_ == InState::kWithTimer ? std::optional(flush_deadline_) : std::nullopt);
  }
  // Requests already accepted are written out with the rest, unless the file has no room.
  for (PushRequest& r : events_) taken_.push_back(std::move(r));
  events_.clear();
  lock.unlock();
  while (!taken_.empty() && state_ != InState::kBlocked) {
    PushRequest req = std::move(taken_.front());
    taken_.pop_front();
    HandlePush(std::move(req));
  }
  taken_.clear();
  WriteOut();
  {
    // Set only after WriteOut, whose flush may still queue a count. RunFlushACK stops once this is
    // set and sig_flush_ is empty, so that last count is reported too.
    std::lock_guard flush_lock(flush_mu_);
    ack_done_ = true;
    flush_cv_.notify_all();
  }
  log_.Infof("spool input eventloop stop");
}

void Broker::Wait(std::unique_lock<std::mutex>& lock, std::optional<Clock::time_point> until) {
  in_waiting_ = true;
  // With no flush pending, the first event must wake the broker to start the flush timer;
  // otherwise producers wake it only for a handful of events (the timer wakes it anyway), or for
  // the one that reaches the flush count.
  wake_at_ = 1;
  if (until) {
    wake_at_ = kWakeBatch;
    if (options_.flush_events > 0) {
      // With flush_events 10 and 7 events buffered, the third queued request wakes the broker,
      // unless kWakeBatch is smaller still. The lower bound of 1 covers a buffer already at or
      // past the count.
      const int64_t to_count = std::max<int64_t>(options_.flush_events - buffered_events_, 1);
      wake_at_ = static_cast<size_t>(std::min<int64_t>(to_count, kWakeBatch));
    }
  }
  if (until) {
    in_cv_.wait_until(lock, *until);
  } else {
    in_cv_.wait(lock);
  }
  in_waiting_ = false;
}

void Broker::Block() {
  state_ = InState::kBlocked;
  retry_deadline_ = Clock::now() + options_.blocked_retry;
}

void Broker::HandlePush(PushRequest req) {
  const int64_t before = buffered_events_;
  const Appended r = Append(req);
  if (r == Appended::kDropped) return;
  if (r == Appended::kFailed) {
    // What is complete goes to the file at once: the output can only make room by taking it.
    Block();
    TryUnblock();
    return;
  }
  // A flush_events of 0 switches off flushing by count.
  const bool by_count = options_.flush_events != 0 && buffered_events_ >= options_.flush_events;
  if (state_ == InState::kEmpty) {
    if (by_count) {
      if (!FlushFile()) Block();
    } else if (buffered_events_ != 0) {
      // Events may be gone already: the writer flushes by itself when its buffer is full.
      StartTimer();
      state_ = InState::kWithTimer;
    }
    return;
  }
  // Append added exactly one event, so a smaller number means that OnFlush subtracted some
  // meanwhile. With 5 buffered before, 6 means no flush; if the writer flushed those 5, 1 is left
  // and the timer starts anew for it.
  bool flushed = buffered_events_ < before + 1;  // by the writer, during the write
  if (!flushed && by_count) {
    if (!FlushFile()) {
      Block();
      return;
    }
    flushed = true;
  }
  if (!flushed) return;
  if (buffered_events_ == 0) {
    state_ = InState::kEmpty;
  } else {
    StartTimer();
  }
}

// A dropped event leaves no trace in buffered_events_ or client_states_. A failed one stays in
// both, because TryUnblock is to finish it later.
Broker::Appended Broker::Append(PushRequest& req) {
  auto drop = [&] {
    if (req.state && req.state->drop_cb) req.state->drop_cb(std::move(req.event));
  };
  platform::Result<std::string_view> record = encoder_.Encode(req.event);
  if (!record.ok()) {
    encoder_.Reset();
    log_.Debugf("Failed to encode event: {}", record.status().message());
    drop();
    return Appended::kDropped;
  }
  pagefile::Writer& w = file_->writer();
  // Waiting for room would never end for an event larger than the whole file.
  if (record->size() > w.MaxRecordSize()) {
    log_.Errorf("Dropping an event of {} bytes: the spool file cannot hold more than {}",
                record->size(), w.MaxRecordSize());
    drop();
    return Appended::kDropped;
  }
  // Counted and listed before the write, since the writer may flush during it: OnFlush then
  // subtracts from this count and RunFlushACK takes entries from client_states_. Producers without
  // a callback get an entry as well, so that one entry stands for one event.
  ++buffered_events_;
  {
    std::lock_guard lock(states_mu_);
    client_states_.push_back(ClientState{req.seq, std::move(req.state)});
  }
  pagefile::Writer::WriteResult written = w.Write(*record);
  // The record is only a view, so the unwritten tail is copied: of 1000 bytes with 600 accepted,
  // pending_ keeps the last 400.
  if (written.accepted < record->size()) pending_.assign(record->substr(written.accepted));
  platform::Status st = written.status;
  if (st.ok()) st = w.Complete();
  if (!st.ok()) {
    log_.Debugf("Appending event content to write buffer failed with {}", st.message());
    return Appended::kFailed;
  }
  return Appended::kOK;
}

bool Broker::FlushFile() {
  platform::Status st = file_->writer().Flush();
  if (!st.ok()) {
    log_.Errorf("Spool flush failed with: {}", st.message());
    return false;
  }
  return true;
}

void Broker::TryUnblock() {
  log_.Debugf("inbroker (stateBlocked): ACK event from queue -> try to unblock");
  // Moved on first, so that an early return below leaves the broker blocked with a fresh retry
  // time.
  retry_deadline_ = Clock::now() + options_.blocked_retry;
  if (!FlushFile()) return;
  if (!pending_.empty()) {
    pagefile::Writer& w = file_->writer();
    pagefile::Writer::WriteResult written = w.Write(pending_);
    pending_.erase(0, written.accepted);
    platform::Status st = written.status;
    // Complete ends the record, so it has to wait for the last byte. If 250 of 400 pending bytes
    // are accepted before an error, 150 remain for the next try.
    if (st.ok() && pending_.empty()) st = w.Complete();
    if (!st.ok()) {
      log_.Debugf("writing pending event failed: {}", st.message());
      return;
    }
  }
  if (buffered_events_ > 0) {
    StartTimer();
    state_ = InState::kWithTimer;
  } else {
    state_ = InState::kEmpty;
  }
}

// The last attempt at closing time, made without retries: an event whose tail still does not fit
// gets no Complete call.
void Broker::WriteOut() {
  if (buffered_events_ == 0) return;
  if (!pending_.empty()) {
    pagefile::Writer& w = file_->writer();
    pagefile::Writer::WriteResult written = w.Write(pending_);
    pending_.erase(0, written.accepted);
    if (written.status.ok() && pending_.empty()) (void)w.Complete();
  }
  (void)FlushFile();
}

void Broker::OnFlush(uint64_t n) {
  log_.Debugf("inbroker: onFlush {}", n);
  if (n == 0) return;
  // The listener hears the total before the count is queued for RunFlushACK, which keeps the
  // promised order of listener first, producers second.
  if (listener_) listener_->OnACK(static_cast<int>(n));
  // HandlePush and TryUnblock read this count right after writing or flushing, so they rely on
  // this callback having run by then.
  buffered_events_ -= static_cast<int64_t>(n);
  {
    // With three counts queued, a fourth waits here until RunFlushACK takes one, so slow producer
    // callbacks slow the input down. Consumers see the events only after this wait.
    std::unique_lock lock(flush_mu_);
    flush_cv_.wait(lock, [&] { return sig_flush_.size() < kFlushSignalRoom; });
    sig_flush_.push_back(n);
    flush_cv_.notify_all();
  }
  std::lock_guard lock(out_mu_);
  available_ += static_cast<int64_t>(n);
  out_cv_.notify_all();
}

void Broker::OnFileACK(uint64_t, uint64_t pages) {
  if (pages == 0) return;
  // The flag keeps the news for an input thread that is busy and would miss the signal.
  std::lock_guard lock(in_mu_);
  space_freed_ = true;
  if (in_waiting_) in_cv_.notify_one();
}

void Broker::RunFlushACK() {
  log_.Debugf("start flush ack loop");
  std::vector<ClientState> states;
  for (;;) {
    uint64_t n = 0;
    {
      std::unique_lock lock(flush_mu_);
      flush_cv_.wait(lock, [&] { return !sig_flush_.empty() || ack_done_; });
      if (sig_flush_.empty()) break;
      n = sig_flush_.front();
      sig_flush_.pop_front();
      // One condition variable serves both the wait for a count and the wait for room, hence
      // notify_all; here it lets a held-up OnFlush go on.
      flush_cv_.notify_all();
    }
    states.clear();
    {
      std::lock_guard lock(states_mu_);
      // The oldest n entries belong to this flush, because Append lists events in the order it
      // writes them. Moving them out lets the callbacks run without states_mu_ held.
      for (uint64_t i = 0; i < n && !client_states_.empty(); ++i) {
        states.push_back(std::move(client_states_.front()));
        client_states_.pop_front();
      }
    }
    ReportProducers(states, n);
  }
  log_.Debugf("stop flush ack loop");
}

// As the memory queue does: newest first, so that the first event met of each producer is its
// newest and one callback per producer covers all of its events up to it.
void Broker::ReportProducers(std::vector<ClientState>& states, uint64_t n) {
  uint64_t total = 0;
  for (auto it = states.rbegin(); it != states.rend(); ++it) {
    ProducerState* p = it->state.get();
    if (p == nullptr) continue;
    // With last_ack 4 and entries 5, 6 and 7, the newest gives 3 and moves last_ack to 7. Entry 6
    // then gives 6 - 7, which wraps to a huge unsigned number and is skipped by the next line.
    const uint32_t count = it->seq - p->last_ack;
    if (count == 0 || count >= (1u << 31)) continue;  // covered by a report already made
    total += count;
    // An event dropped in Append used up a sequence number without leaving an entry, so the next
    // report includes it and the total can exceed n.
    if (total > n) log_.Debugf("Too many events acked (expected={}, total={})", n, total);
    log_.Debugf("broker ACK events: count={}, start-seq={}, end-seq={}\n", count, p->last_ack + 1,
                it->seq);
    p->last_ack = it->seq;
    p->cb(static_cast<int>(count));
  }
  states.clear();  // the producer states go with their last event
}

// ---- The output side.

platform::Result<Broker::Handout> Broker::Get(ConsumerState* c, int sz) {
  {
    // Checked before get_mu_, so a closed consumer need not queue behind another consumer's long
    // wait.
    std::lock_guard lock(out_mu_);
    if (c->closed || out_closed_) return publisher::queue::EndOfStream();
  }
  // Admits one request at a time and guards kept_ and kept_consumed_. Both outlive the call:
  // events left there by a read error or a closed consumer go to whichever consumer asks next.
  std::lock_guard get_lock(get_mu_);
  const size_t required = sz > 0 ? static_cast<size_t>(sz) : kDefaultBatchEvents;
  // Set while a batch with some events waits for more (read.flush.timeout).
  std::optional<Clock::time_point> deadline;
  if (!kept_.empty() && options_.read_timeout > std::chrono::nanoseconds::zero()) {
    deadline = Clock::now() + options_.read_timeout;
  }
  for (;;) {
    bool expired = false;
    {
      // With nothing kept, the wait has no time limit. With events kept, it ends at the deadline,
      // and expired then means that nothing new is there to read.
      std::unique_lock lock(out_mu_);
      auto done = [&] { return out_closed_ || c->closed; };
      if (kept_.empty()) {
        if (available_ <= 0 && !done()) {
          log_.Debugf("outbroker (stateWaitEvents): waiting for new events");
        }
        out_cv_.wait(lock, [&] { return available_ > 0 || done(); });
      } else if (deadline) {
        out_cv_.wait_until(lock, *deadline, [&] { return available_ > 0 || done(); });
        expired = available_ <= 0;
      }
      if (done()) return publisher::queue::EndOfStream();
    }
    if (!expired) {
      platform::Status err;
      if (!Collect(required - kept_.size(), &err)) {
        // Events read before the error stay for the next request; records that gave none are
        // removed at once.
        if (kept_.empty() && kept_consumed_ > 0) {
          NewACKRecord(kept_consumed_, true);
          kept_consumed_ = 0;
        }
        log_.Debugf("consumer: error response: {}", err.message());
        return err;
      }
    }
    // Suppose 10 events are wanted and 4 are ready: they are kept and the deadline is set once. If
    // 3 more arrive in time, the wait goes on to the same deadline, and then a batch of 7 leaves.
    if (kept_.size() >= required ||
        (!kept_.empty() &&
         (expired || options_.read_timeout <= std::chrono::nanoseconds::zero()))) {
      break;
    }
    if (kept_.empty()) {
      // Nothing decoded: the records consumed go at once, and the request waits on.
      if (kept_consumed_ > 0) {
        NewACKRecord(kept_consumed_, true);
        kept_consumed_ = 0;
      }
      continue;
    }
    if (!deadline) deadline = Clock::now() + options_.read_timeout;
  }
  Handout h;
  h.events = std::move(kept_);
  kept_.clear();
  h.ack_id = NewACKRecord(kept_consumed_, false);
  kept_consumed_ = 0;
  log_.Debugf("consumer: received batch: {}", h.events.size());
  return h;
}

bool Broker::Collect(size_t n, platform::Status* err) {
  pagefile::Reader& r = file_->reader();
  platform::Status st = r.Begin();
  if (!st.ok()) {
    *err = st;
    return false;
  }
  uint64_t consumed = 0;
  // An undecodable record counts as consumed but not towards n. For n = 3 and the records good,
  // bad, good, good, consumed ends at 4 with 3 events kept, and acknowledging the batch removes
  // all 4 from the file.
  while (n > 0) {
    platform::Result<int64_t> size = r.NextSize();
    if (!size.ok()) {
      st = size.status();
      break;
    }
    if (*size < 0) break;
    st = r.Read(&record_);
    if (!st.ok()) break;
    ++consumed;
    platform::Result<publisher::Event> event = Decode(record_);
    if (!event.ok()) {
      log_.Debugf("Failed to decode event from spool: {}", event.status().message());
      continue;
    }
    kept_.push_back(std::move(*event));
    --n;
  }
  r.End();
  // Done after a failed read too, because the records read before the error have already been
  // passed.
  kept_consumed_ += consumed;
  {
    std::lock_guard lock(out_mu_);
    available_ -= static_cast<int64_t>(consumed);
  }
  if (!st.ok()) {
    *err = st;
    return false;
  }
  return true;
}

platform::Status Broker::CloseConsumer(ConsumerState* c) {
  std::lock_guard lock(out_mu_);
  if (c->closed) return platform::Status::Error("already closed");
  c->closed = true;
  out_cv_.notify_all();
  return platform::Status::OK();
}

// Get calls this with get_mu_ held, so the entries follow reading order, which matters because the
// file is told only a count. The id is first_record_ plus the index: with first_record_ 7 and two
// entries present, the new one is 9.
uint64_t Broker::NewACKRecord(uint64_t total, bool acked) {
  std::lock_guard lock(ack_mu_);
  records_.push_back(ACKRecord{total, acked});
  if (acked && records_.size() == 1) ack_cv_.notify_one();
  return first_record_ + records_.size() - 1;
}

void Broker::ACK(uint64_t ack_id) {
  std::lock_guard lock(ack_mu_);
  // Ids below first_record_ belong to entries already removed. Only the front entry can let the
  // output thread proceed, so only its acknowledgement sends a signal.
  if (ack_id < first_record_ || ack_id - first_record_ >= records_.size()) return;
  records_[ack_id - first_record_].acked = true;
  if (ack_id == first_record_) ack_cv_.notify_one();
}

// Removes the records of acknowledged batches from the file in hand-out order. Batches already
// acknowledged behind the first one go along with it, in one transaction.
void Broker::RunOutputACK() {
  log_.Debugf("start output ack loop");
  std::unique_lock lock(ack_mu_);
  for (;;) {
    // Batches acknowledged before the close still leave the file.
    ack_cv_.wait(lock,
                 [&] { return ack_closed_ || (!records_.empty() && records_.front().acked); });
    if (records_.empty() || !records_.front().acked) break;
    // For the totals 3 and 5 acknowledged and 2 still open, 8 records leave the file and the open
    // entry becomes the front.
    uint64_t total = 0;
    while (!records_.empty() && records_.front().acked) {
      total += records_.front().total;
      records_.pop_front();
      ++first_record_;
    }
    lock.unlock();
    log_.Debugf("receive ACK of {} events\n", total);
    bool acked = false;
    // The entries are already gone from records_, so this total is the only note of what to
    // remove. It is tried again every second until it succeeds or the broker closes.
    for (;;) {
      platform::Status st = file_->Acknowledge(total);
      if (st.ok()) {
        acked = true;
        break;
      }
      log_.Debugf("ack failed with: {}", st.message());
      lock.lock();
      const bool closed =
          ack_cv_.wait_for(lock, std::chrono::seconds(1), [&] { return ack_closed_; });
      lock.unlock();
      if (closed) break;
    }
    if (acked) log_.Debugf("ACK succeeded");
    lock.lock();
  }
  log_.Debugf("stop output ack loop");
}

}  // namespace torva::publisher::queue::spool
