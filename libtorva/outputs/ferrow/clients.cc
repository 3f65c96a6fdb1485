/*
 * Encodes a batch once and writes it out window by window, ending it once with ACK or RetryEvents.
 * The encoder fills the frames and a list of event positions in step, so one counter walks through
 * both. SyncClient keeps that counter in Publish; AsyncClient puts the batch into a Ref shared
 * with the windows' callbacks, and the last holder ends it. `mu_` guards `conn_`, which is copied
 * out before use so that Close can run beside a Publish; the frames have no lock, so a client
 * takes one Publish at a time.
 */
#include "libtorva/outputs/ferrow/clients.h"

#include <atomic>

namespace torva::outputs::ferrow {

using platform::Status;
using Clock = std::chrono::steady_clock;

namespace {

// Moves the events out, so the batch's own entries are spent and this may run only once, as the
// batch ends. Events the encoder dropped are not in `kept` and do not go back: `kept` {0, 2, 3}
// with `from` 1 gives events 2 and 3.
std::vector<publisher::Event> TakeEvents(std::span<publisher::Event> events,
                                         const std::vector<size_t>& kept, size_t from) {
  std::vector<publisher::Event> out;
  out.reserve(kept.size() - from);
  for (size_t i = from; i < kept.size(); ++i) out.push_back(std::move(events[kept[i]]));
  return out;
}

}  // namespace

// ---- SyncClient

SyncClient::SyncClient(common::transport::Dialer dialer, ClientOptions options,
                       std::shared_ptr<Observer> observer, std::unique_ptr<BatchEncoder> encoder)
    : dialer_(std::move(dialer)),
      options_(std::move(options)),
      observer_(std::move(observer)),
      encoder_(std::move(encoder)) {
  if (options_.slow_start) window_.emplace(options_.bulk_max_size);
}

std::string SyncClient::String() const {
  return dialer_.settings().network + "://" + options_.address;
}

std::shared_ptr<Connection> SyncClient::Current() {
  std::lock_guard lock(mu_);
  return conn_;
}

// Dials before taking the lock, so that a slow dial does not hold up Close. A failed dial leaves
// the old connection and its deadline as they were.
Status SyncClient::Connect() {
  log_.Debugf("connect");
  SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<common::transport::Conn> conn,
                           dialer_.Dial(options_.address));
  auto c = std::make_shared<Connection>(std::move(conn), options_.timeout,
                                        options_.compression_level, observer_);
  std::lock_guard lock(mu_);
  if (conn_ != nullptr) conn_->Interrupt();
  conn_ = std::move(c);
  reconnect_at_ = Clock::now() + options_.ttl;
  return Status::OK();
}

Status SyncClient::Close() {
  log_.Debugf("close connection");
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lock(mu_);
    c = std::move(conn_);
  }
  // A running Publish holds its own reference from Current(), so the connection object outlives
  // this call until the interrupted Send has returned.
  if (c != nullptr) c->Interrupt();
  return Status::OK();
}

Status SyncClient::Reconnect() {
  if (Status st = Close(); !st.ok()) {
    log_.Errorf("error closing connection to ferrow host {}: {}, reconnecting...", options_.address,
                st.message());
  }
  SKARVEL_RETURN_IF_ERROR(Connect());
  // A connection replaced for its age starts slowly again; a Connect made by the caller keeps the
  // window as the last failure left it.
  if (window_) window_->Reset();
  return Status::OK();
}

Status SyncClient::Publish(Batch* batch) {
  std::span<publisher::Event> events = batch->Events();
  observer_->NewBatch(static_cast<int>(events.size()));
  if (events.empty()) {
    batch->ACK();
    return Status::OK();
  }
  if (int dropped = encoder_->Encode(events, &frames_, &kept_); dropped > 0) {
    observer_->Dropped(dropped);
  }
  size_t pos = 0;
  while (pos < kept_.size()) {
    // Checked before each window, the first included. If the reconnect fails, the events from
    // `pos` on go back and those before it stay acknowledged.
    if (options_.ttl.count() > 0 && Clock::now() >= reconnect_at_) {
      if (Status st = Reconnect(); !st.ok()) {
        observer_->Failed(static_cast<int>(kept_.size() - pos));
        batch->RetryEvents(TakeEvents(events, kept_, pos));
        return st;
      }
    }
    const size_t waiting = kept_.size() - pos;
    size_t n = waiting;
    if (window_) {
      n = std::min(waiting, static_cast<size_t>(window_->size()));
      log_.Debugf("Try to publish {} events to ferrow host {} with window size {}", n,
                  options_.address, window_->size());
    }
    std::shared_ptr<Connection> conn = Current();
    SendResult r = conn != nullptr ? conn->Send(frames_, pos, n)
                                   : SendResult{0, Status::Error("connection closed")};
    // Counted before the error is looked at, since a failing window can be taken in part: with 20
    // of 40 acknowledged, only the last 20 go to RetryEvents.
    if (r.acked > 0) {
      observer_->Acked(static_cast<int>(r.acked));
      pos += static_cast<size_t>(r.acked);
    }
    if (!r.error.ok()) {
      const int rest = static_cast<int>(kept_.size() - pos);
      batch->RetryEvents(TakeEvents(events, kept_, pos));
      if (window_) window_->Shrink();
      (void)Close();
      log_.Errorf("Failed to publish events caused by: {}", r.error.message());
      observer_->Failed(rest);
      return r.error;
    }
    if (window_) window_->TryGrow(static_cast<int64_t>(waiting));
    log_.Debugf("{} events out of {} events sent to ferrow host {}. Continue sending", r.acked,
                waiting, options_.address);
  }
  // Also reached when no event could be encoded: the loop is skipped and the dropped events do not
  // come back.
  batch->ACK();
  return Status::OK();
}

// ---- AsyncClient

// One batch in flight: ends when the publishing call and every window it wrote are done.
struct AsyncClient::Ref {
  Batch* batch = nullptr;
  std::span<publisher::Event> events;
  std::vector<size_t> kept;
  size_t acked = 0;  // events of `kept` taken by the server, from the front
  std::shared_ptr<Window> window;
  std::shared_ptr<Observer> observer;
  logp::Logger log{"ferrow"};
  // Starts at 1 for Publish itself; without that share, a first window answered quickly would end
  // the batch while later ones are still being written.
  std::atomic<int> count{1};
  std::mutex mu;
  Status error;

  void Remember(const Status& st) {
    std::lock_guard lock(mu);
    if (error.ok()) error = st;
  }
  void Done(int64_t n) {
    observer->Acked(static_cast<int>(n));
    {
      std::lock_guard lock(mu);
      acked += static_cast<size_t>(n);
    }
    if (window) window->TryGrow(static_cast<int64_t>(kept.size()));
    // Has to come last: it may end the batch, and `acked` must include this window by then.
    Dec();
  }
  void Fail(int64_t n, const Status& st) {
    Remember(st);
    {
      std::lock_guard lock(mu);
      acked += static_cast<size_t>(n);
    }
    if (window) window->Shrink();
    observer->Acked(static_cast<int>(n));
    Dec();
  }
  void Dec() {
    // Only the holder that brings the count to 0 goes on. The acquire-release order lets it see
    // what the others wrote, so it reads `acked` and `error` without the mutex.
    if (count.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    const size_t rest = kept.size() - acked;
    if (rest > 0) observer->Failed(static_cast<int>(rest));
    // An error with nothing left over still ends the batch through RetryEvents, with an empty
    // list.
    if (!error.ok() || rest > 0) {
      // Events left without an error cannot happen, but must never be acknowledged unsent.
      batch->RetryEvents(TakeEvents(events, kept, acked));
      log.Errorf("Failed to publish events caused by: {}",
                 error.ok() ? std::string("connection closed") : error.message());
    } else {
      batch->ACK();
    }
  }
};

AsyncClient::AsyncClient(common::transport::Dialer dialer, ClientOptions options,
                         std::shared_ptr<Observer> observer, std::unique_ptr<BatchEncoder> encoder)
    : dialer_(std::move(dialer)),
      options_(std::move(options)),
      observer_(std::move(observer)),
      encoder_(std::move(encoder)) {
  if (options_.slow_start) window_ = std::make_shared<Window>(options_.bulk_max_size);
  if (options_.ttl.count() > 0) {
    log_.Warnf("The async Ferrow client does not support the \"ttl\" option");
  }
}

AsyncClient::~AsyncClient() { (void)Close(); }

std::string AsyncClient::String() const {
  return "async(" + dialer_.settings().network + "://" + options_.address + ")";
}

Status AsyncClient::Connect() {
  log_.Debugf("connect");
  SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<common::transport::Conn> conn,
                           dialer_.Dial(options_.address));
  auto c =
      std::make_shared<AsyncConnection>(std::move(conn), options_.timeout,
                                        options_.compression_level, options_.pipelining, observer_);
  std::shared_ptr<AsyncConnection> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(conn_, std::move(c));
  }
  if (old != nullptr) old->Close();
  return Status::OK();
}

Status AsyncClient::Close() {
  std::shared_ptr<AsyncConnection> c;
  {
    std::lock_guard lock(mu_);
    c = std::move(conn_);
  }
  log_.Debugf("close connection");
  if (c != nullptr) c->Close();
  return Status::OK();
}

Status AsyncClient::Publish(Batch* batch) {
  std::span<publisher::Event> events = batch->Events();
  observer_->NewBatch(static_cast<int>(events.size()));
  if (events.empty()) {
    batch->ACK();
    return Status::OK();
  }
  auto ref = std::make_shared<Ref>();
  ref->batch = batch;
  ref->events = events;
  ref->window = window_;
  ref->observer = observer_;
  // The positions live in the Ref because the callbacks need them after Publish has returned.
  // `frames_` is overwritten by the next Publish, so Send must be done with it when it returns.
  if (int dropped = encoder_->Encode(events, &frames_, &ref->kept); dropped > 0) {
    observer_->Dropped(dropped);
  }
  Status err;
  size_t sent = 0;
  while (sent < ref->kept.size()) {
    const size_t waiting = ref->kept.size() - sent;
    size_t n = waiting;
    if (window_) {
      n = std::min(waiting, static_cast<size_t>(window_->size()));
      log_.Debugf("Try to publish {} events to ferrow host {} with window size {}", n,
                  options_.address, window_->size());
    }
    std::shared_ptr<AsyncConnection> conn;
    {
      std::lock_guard lock(mu_);
      conn = conn_;
    }
    if (conn == nullptr) {
      err = Status::Error("connection closed");
      break;
    }
    // Taken before Send, because the callback may run before Send itself returns.
    ref->count.fetch_add(1, std::memory_order_acq_rel);
    Status st = conn->Send(frames_, sent, n, [ref](int64_t acked, const Status& e) {
      if (e.ok()) {
        ref->Done(acked);
      } else {
        ref->Fail(acked, e);
      }
    });
    // The window's share is not given back here: Send has to answer through the callback even when
    // it fails, or the batch would never end.
    if (!st.ok()) {
      err = st;
      (void)Close();
      break;
    }
    sent += n;
    log_.Debugf("{} events out of {} events sent to ferrow host {}. Continue sending", n, waiting,
                options_.address);
  }
  if (!err.ok()) ref->Remember(err);
  // Gives back Publish's own share. If no window was sent, this ends the batch at once:
  // acknowledged when every event was dropped, handed back when there was no connection.
  ref->Dec();
  return err;
}

}  // namespace torva::outputs::ferrow
