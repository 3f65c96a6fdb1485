/*
 * Implements the trackers that turn queue acknowledgements into a client's reports. The counting
 * trackers do the arithmetic: one forwards counts directly, the other keeps gaps of published and
 * filtered events and reports from its own thread. EventDataACK puts a queue of private values on
 * top of a counting tracker and uses each reported total to take that many values off the front.
 * The remaining classes are wrappers that own an inner tracker, pass calls through and add a step
 * at closing: an active flag, a callback, or a bounded wait. AddEvent must come before the
 * acknowledgement of the same event, or the counts do not match.
 */
#include "libtorva/publisher/pipeline/acker.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "libtorva/logp/stdlog.h"

namespace torva::publisher::pipeline {

namespace {

class NilACKer final : public ACKer {
 public:
  void ACKEvents(int) override {}
  bool AddEvent(const torva::Event&, bool) override { return true; }
  void Close() override {}
  void Wait() override {}
};

class CountACK final : public ACKer {
 public:
  explicit CountACK(CountFn fn) : fn_(std::move(fn)) {}
  // Runs on the caller's thread, so a blocking fn_ holds up whoever delivers the acknowledgement.
  void ACKEvents(int n) override { fn_(n, n); }
  bool AddEvent(const torva::Event&, bool) override { return true; }
  void Close() override {}
  void Wait() override {}

 private:
  CountFn fn_;
};

// Published events are counted in gaps: `send` published events not yet acknowledged followed by
// `dropped` filtered-out ones. Acknowledging a gap's published events also reports the filtered
// events behind them.
class GapCountACK final : public ACKer {
 public:
  explicit GapCountACK(CountFn fn) : fn_(std::move(fn)) {
    // gaps_ always keeps at least one entry, because AddEvent and HandleACK use back() and front()
    // without checking. It must be there before the thread starts.
    gaps_.push_back(Gap{});
    thread_ = std::thread([this] { Run(); });
  }
  ~GapCountACK() override {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    // Waits for a running callback to return, so the callback itself must not destroy the tracker.
    thread_.join();
  }

  bool AddEvent(const torva::Event&, bool published) override {
    std::unique_lock lk(mu_);
    ++outstanding_;
    if (published) {
      // Filtered events close a gap: a published event after them starts a new one, which keeps
      // their place in the order.
      if (gaps_.back().dropped > 0) gaps_.push_back(Gap{});
      ++gaps_.back().send;
      return true;
    }
    // While published events are pending, the filtered one waits behind them and is reported with
    // the last one of its gap.
    if (gaps_.back().send > 0 || gaps_.size() > 1) {
      ++gaps_.back().dropped;
      return true;
    }
    // Nothing published is pending ahead of this event: it is acknowledged alone, handed to the
    // tracker's thread like an acknowledgement so that the order of reports is kept.
    const uint64_t ticket = ++items_pushed_;
    items_.push_back(Item{true, 1});
    cv_.notify_all();
    // Waits until the item is taken, not until fn_ has run. The counter works as a ticket because
    // items are taken in the order they were pushed.
    cv_.wait(lk, [&] { return stop_ || items_taken_ >= ticket; });
    return true;
  }

  void ACKEvents(int n) override {
    std::unique_lock lk(mu_);
    // Room for one pending count: the queue's acknowledgement thread waits beyond that.
    cv_.wait(lk, [&] { return stop_ || pending_acks_ == 0; });
    ++pending_acks_;
    ++items_pushed_;
    items_.push_back(Item{false, n});
    cv_.notify_all();
  }

  void Close() override {
    {
      std::lock_guard lk(mu_);
      closing_ = true;
    }
    cv_.notify_all();
  }
  void Wait() override {}

 private:
  struct Gap {
    int send = 0;
    int dropped = 0;
  };
  struct Item {
    bool drop;
    int n;
  };

  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      // Closing alone does not end the thread: it goes on until every added event, filtered ones
      // included, is accounted for.
      cv_.wait(lk, [&] { return stop_ || !items_.empty() || (closing_ && outstanding_ == 0); });
      if (stop_ || items_.empty()) return;  // stopped, or closed with everything accounted for
      const Item item = items_.front();
      items_.pop_front();
      ++items_taken_;
      // Frees the single slot before the callback runs, so one further acknowledgement can queue
      // up meanwhile.
      if (!item.drop) --pending_acks_;
      cv_.notify_all();
      int total = 1;
      if (item.drop) {
        --outstanding_;
      } else {
        total = HandleACK(item.n);
      }
      // The callback may block, and the client must still be able to add events during that time.
      lk.unlock();
      fn_(total, item.drop ? 0 : item.n);
      lk.lock();
      if (closing_ && outstanding_ == 0 && items_.empty()) return;
    }
  }

  // Takes `n` acknowledged published events off the front of the gaps; returns how many events
  // (published and filtered) that covers.
  int HandleACK(int n) {
    int total = 0;
    int rest = n;
    // With gaps {2 sent, 1 dropped} and {3 sent, 0 dropped}, n = 4 takes the whole first gap
    // (total 3, rest 2), then 2 from the second, leaving it with 1 sent. The result is 5.
    while (rest > 0) {
      Gap& head = gaps_.front();
      if (rest < head.send) {
        head.send -= rest;
        total += rest;
        rest = 0;
        break;
      }
      // Reached also when rest equals head.send: the gap's last published event is acknowledged,
      // so the filtered ones behind it are due as well.
      total += head.send + head.dropped;
      rest -= head.send;
      if (gaps_.size() > 1) {
        gaps_.pop_front();
      } else {
        // The last gap is emptied in place instead of being removed, so the deque never runs
        // empty. Any count left over has no event to match and is dropped with a log line.
        head = Gap{};
        if (rest > 0) {
          torva::logp::StdLogPrint("too many events acked");
          break;
        }
      }
    }
    outstanding_ -= total;
    return total;
  }

  const CountFn fn_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Gap> gaps_;
  std::deque<Item> items_;
  uint64_t items_pushed_ = 0, items_taken_ = 0;
  int pending_acks_ = 0;
  int64_t outstanding_ = 0;
  bool closing_ = false;
  bool stop_ = false;
  std::thread thread_;
};

class EventDataACK final : public ACKer {
 public:
  EventDataACK(bool can_drop, EventsFn fn) : fn_(std::move(fn)) {
    inner_ = MakeCountACK(can_drop, [this](int total, int acked) { OnACK(total, acked); });
  }
  ~EventDataACK() override { inner_.reset(); }  // its thread calls OnACK; stop it first

  bool AddEvent(const torva::Event& event, bool published) override {
    {
      std::lock_guard lk(mu_);
      // Stored before the inner tracker hears of the event, because its thread may report a
      // filtered event before AddEvent returns. The lock is released first: the inner call can
      // wait for that thread, which may itself need mu_ in OnACK.
      data_.push_back(event.private_data);
    }
    return inner_->AddEvent(event, published);
  }
  void ACKEvents(int n) override { inner_->ACKEvents(n); }
  void Close() override { inner_->Close(); }
  void Wait() override { inner_->Wait(); }

 private:
  void OnACK(int total, int acked) {
    if (total == 0) return;
    PrivateList values;
    {
      std::lock_guard lk(mu_);
      // Limits the total to the values held, so front() is never called on an empty deque.
      const size_t n = std::min<size_t>(static_cast<size_t>(total), data_.size());
      values.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        values.push_back(std::move(data_.front()));
        data_.pop_front();
      }
    }
    fn_(std::move(values), acked);
  }

  const EventsFn fn_;
  std::mutex mu_;
  std::deque<torva::Private> data_;
  std::unique_ptr<ACKer> inner_;
};

class ClientACKer final : public ACKer {
 public:
  ClientACKer(std::unique_ptr<ACKer> inner, ActiveFlag active)
      : inner_(std::move(inner)), active_(std::move(active)) {
    active_->store(true);
  }
  bool AddEvent(const torva::Event& event, bool published) override {
    // Only new events are refused after closing; acknowledgements for earlier ones still pass
    // through to the inner tracker.
    if (!active_->load()) return false;
    return inner_->AddEvent(event, published);
  }
  void ACKEvents(int n) override { inner_->ACKEvents(n); }
  void Close() override {
    active_->store(false);
    inner_->Close();
  }
  void Wait() override { inner_->Wait(); }

 private:
  std::unique_ptr<ACKer> inner_;
  ActiveFlag active_;
};

class CloseACKer final : public ACKer {
 public:
  CloseACKer(std::unique_ptr<ACKer> inner, std::function<void()> after_close)
      : inner_(std::move(inner)), after_close_(std::move(after_close)) {}
  bool AddEvent(const torva::Event& event, bool published) override {
    return inner_->AddEvent(event, published);
  }
  void ACKEvents(int n) override { inner_->ACKEvents(n); }
  void Close() override {
    inner_->Close();
    if (after_close_) after_close_();
  }
  void Wait() override { inner_->Wait(); }

 private:
  std::unique_ptr<ACKer> inner_;
  std::function<void()> after_close_;
};

class WaitACK final : public ACKer {
 public:
  WaitACK(std::unique_ptr<ACKer> inner, std::chrono::nanoseconds wait,
          std::function<void()> after_close)
      : inner_(std::move(inner)), wait_(wait), after_close_(std::move(after_close)) {}
  ~WaitACK() override {
    // A waiter exists only if Close found events outstanding. Destruction can then take up to the
    // remaining wait time.
    if (waiter_.joinable()) waiter_.join();
  }

  bool AddEvent(const torva::Event& event, bool published) override {
    // Filtered events are not counted, since the queue never acknowledges them and the wait would
    // run to its limit.
    if (published) {
      std::lock_guard lk(mu_);
      ++outstanding_;
    }
    return inner_->AddEvent(event, published);
  }
  void ACKEvents(int n) override {
    // Passed on before the count drops, so the inner tracker has received the acknowledgement
    // before it can be closed because of it.
    inner_->ACKEvents(n);
    std::lock_guard lk(mu_);
    outstanding_ -= n;
    if (outstanding_ <= 0 && !active_) cv_.notify_all();
  }
  void Close() override {
    std::unique_lock lk(mu_);
    // A second Close does nothing, so after_close_ runs once.
    if (!active_) return;
    active_ = false;
    if (outstanding_ <= 0) {
      // Finish takes the same mutex, so it has to be released here.
      lk.unlock();
      Finish();
      return;
    }
    // The wait runs on its own thread, so Close returns immediately. It ends when the count
    // reaches zero or wait_ has passed, and closes the inner tracker either way.
    waiter_ = std::thread([this] {
      {
        std::unique_lock wl(mu_);
        cv_.wait_for(wl, wait_, [&] { return outstanding_ <= 0; });
      }
      Finish();
    });
  }
  void Wait() override {
    std::unique_lock lk(mu_);
    // done_ is set only through Close, so calling Wait without it blocks.
    cv_.wait(lk, [&] { return done_; });
  }

 private:
  void Finish() {
    inner_->Close();
    if (after_close_) after_close_();
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    // The waiter and callers of Wait share one condition variable, hence notify_all.
    cv_.notify_all();
  }

  std::unique_ptr<ACKer> inner_;
  const std::chrono::nanoseconds wait_;
  std::function<void()> after_close_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t outstanding_ = 0;
  bool active_ = true;
  bool done_ = false;
  std::thread waiter_;
};

}  // namespace

std::unique_ptr<ACKer> NewNilACKer() { return std::make_unique<NilACKer>(); }

std::unique_ptr<ACKer> NewCountACK(CountFn fn) { return std::make_unique<CountACK>(std::move(fn)); }

std::unique_ptr<ACKer> NewGapCountACK(CountFn fn) {
  return std::make_unique<GapCountACK>(std::move(fn));
}

std::unique_ptr<ACKer> MakeCountACK(bool can_drop, CountFn fn) {
  // A client that filters needs the gap tracker, as CountACK ignores AddEvent and would leave
  // filtered events out of its totals.
  if (can_drop) return NewGapCountACK(std::move(fn));
  return NewCountACK(std::move(fn));
}

std::unique_ptr<ACKer> NewEventDataACK(bool can_drop, EventsFn fn) {
  return std::make_unique<EventDataACK>(can_drop, std::move(fn));
}

std::unique_ptr<ACKer> NewClientACKer(std::unique_ptr<ACKer> inner, ActiveFlag active) {
  return std::make_unique<ClientACKer>(std::move(inner), std::move(active));
}

std::unique_ptr<ACKer> NewCloseACKer(std::unique_ptr<ACKer> inner,
                                     std::function<void()> after_close) {
  return std::make_unique<CloseACKer>(std::move(inner), std::move(after_close));
}

std::unique_ptr<ACKer> NewWaitACK(std::unique_ptr<ACKer> inner, std::chrono::nanoseconds wait,
                                  std::function<void()> after_close) {
  return std::make_unique<WaitACK>(std::move(inner), wait, std::move(after_close));
}

}  // namespace torva::publisher::pipeline
