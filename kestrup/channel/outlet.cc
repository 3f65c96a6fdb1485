#include "kestrup/channel/outlet.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrup::channel {

Outlet::Outlet(std::shared_ptr<EventCounter> counter,
               std::unique_ptr<torva::publisher::Client> client)
    : counter_(std::move(counter)), client_(std::move(client)) {}

bool Outlet::OnEvent(torva::Event event) {
  if (!open_.load()) return false;
  if (counter_) counter_->Add(1);
  client_->Publish(std::move(event));
  return open_.load();
}

platform::Status Outlet::Close() {
  if (closed_.exchange(true)) return platform::Status::OK();
  open_.store(false);
  done_.request_stop();
  return client_->Close();
}

namespace {

class SignalCloser : public Outleter {
 public:
  SignalCloser(std::shared_ptr<Outleter> out, std::stop_token signal)
      : out_(std::move(out)), on_signal_(signal, [out = out_] { (void)out->Close(); }) {}
  platform::Status Close() override { return out_->Close(); }
  std::stop_token Done() const override { return out_->Done(); }
  bool OnEvent(torva::Event event) override { return out_->OnEvent(std::move(event)); }
  bool OnEventDeferred(torva::Event event) override {
    return out_->OnEventDeferred(std::move(event));
  }
  void Flush() override { out_->Flush(); }

 private:
  std::shared_ptr<Outleter> out_;
  std::stop_callback<std::function<void()>> on_signal_;
};

// The hand-off between a sub-outlet and its forwarding task; shared so that the task may outlive
// the sub-outlet while a publish is blocked.
struct HandOff {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<torva::Event> event;  // waiting for the task
  bool taken = false;
  std::optional<bool> result;
  bool queue_closed = false;
};

class Sub : public Outleter {
 public:
  explicit Sub(std::shared_ptr<Outleter> out) : h_(std::make_shared<HandOff>()) {
    std::thread([h = h_, out = std::move(out)] { Forward(*h, *out); }).detach();
  }
  ~Sub() override { (void)Close(); }

  platform::Status Close() override {
    if (closed_.exchange(true)) return platform::Status::OK();
    done_.request_stop();
    std::lock_guard serial(send_mu_);
    std::lock_guard lock(h_->mu);
    h_->queue_closed = true;
    h_->cv.notify_all();
    return platform::Status::OK();
  }
  std::stop_token Done() const override { return done_.get_token(); }

  bool OnEvent(torva::Event event) override {
    std::lock_guard serial(send_mu_);
    std::stop_token done = done_.get_token();
    if (done.stop_requested()) return false;
    std::unique_lock lock(h_->mu);
    h_->event = std::move(event);
    h_->taken = false;
    h_->result.reset();
    h_->cv.notify_all();
    if (!h_->cv.wait(lock, done, [this] { return h_->taken; })) {
      h_->event.reset();
      return false;
    }
    if (!h_->cv.wait(lock, done, [this] { return h_->result.has_value(); })) return true;
    return *h_->result;
  }

 private:
  static void Forward(HandOff& h, Outleter& out) {
    std::unique_lock lock(h.mu);
    while (true) {
      h.cv.wait(lock, [&] { return h.event.has_value() || h.queue_closed; });
      if (!h.event.has_value()) return;
      torva::Event ev = std::move(*h.event);
      h.event.reset();
      h.taken = true;
      h.cv.notify_all();
      lock.unlock();
      bool ok = out.OnEvent(std::move(ev));
      lock.lock();
      h.result = ok;
      h.cv.notify_all();
    }
  }

  std::shared_ptr<HandOff> h_;
  std::mutex send_mu_;  // one event at a time; Close takes it before closing the queue
  std::stop_source done_;
  std::atomic<bool> closed_{false};
};

// How long closing a sub-outlet waits for its accepted events to reach the shared outlet. A
// publish blocked longer than this (a full pipeline) is left to finish on the task.
constexpr std::chrono::seconds kCloseDrain{1};

// Events a sender may be ahead of the forwarding task. Large enough that the task takes events
// in runs (one wake-up for many events), small enough to hold little memory per harvester.
constexpr size_t kSubBuffer = 256;

// Deferred events wake the task once this many wait (well below kSubBuffer, so that a sender
// never waits for room that nobody was woken to make).
constexpr size_t kWakeRun = 128;

// Deferred events gather on the sender's side and join the task's queue this many at a time (or
// at Flush and Close): the sender takes the mutex it shares with the task once per run instead of
// once per event, which keeps the two from contending for it on every line.
constexpr size_t kSendRun = 32;
static_assert(kSendRun < kWakeRun);

// The events of one buffered sub-outlet on their way to the shared task; guarded by the task's
// mutex. Shared so that the task may outlive the sub-outlet while a publish is blocked.
struct SubQueue {
  std::condition_variable_any cv;  // room for the sender, the drain for a closer
  std::deque<torva::Event> events;
  bool closed = false;   // the sub-outlet is closed: nothing more is accepted
  bool refused = false;  // the shared outlet refused an event: nothing more is accepted
  bool busy = false;     // the task is handing a run of this queue's events on
  bool ready = false;    // listed in the task's ready list
};

// The task shared by the sub-outlets of one forwarder. It serves ready queues in turn, one run
// of each at a time, so a busy sender cannot starve the others.
struct ForwardCore {
  explicit ForwardCore(std::shared_ptr<Outleter> o) : out(std::move(o)) {}
  std::shared_ptr<Outleter> out;
  std::mutex mu;
  std::condition_variable cv;  // a queue became ready, or the last user went away
  std::deque<std::shared_ptr<SubQueue>> ready;
  bool retired = false;  // no forwarder and no sub-outlet is left: end once drained
  bool started = false;

  void Run() {
    std::vector<torva::Event> run;
    std::unique_lock lock(mu);
    while (true) {
      cv.wait(lock, [&] { return !ready.empty() || retired; });
      if (ready.empty()) return;  // retired and drained
      std::shared_ptr<SubQueue> q = std::move(ready.front());
      ready.pop_front();
      q->ready = false;
      run.assign(std::make_move_iterator(q->events.begin()),
                 std::make_move_iterator(q->events.end()));
      q->events.clear();
      q->busy = true;
      lock.unlock();
      q->cv.notify_all();  // room for the sender
      bool refused = false;
      for (torva::Event& ev : run) {
        if (!out->OnEvent(std::move(ev))) {
          refused = true;
          break;
        }
      }
      run.clear();
      lock.lock();
      q->busy = false;
      if (refused) {
        q->refused = true;
        q->events.clear();
      } else if (!q->events.empty()) {
        q->ready = true;
        ready.push_back(q);
      }
      q->cv.notify_all();  // a closer may wait for the drain
    }
  }
};

}  // namespace

// Held by the forwarder and by each of its sub-outlets; the last one to go retires the task.
struct ForwardHandle {
  explicit ForwardHandle(std::shared_ptr<ForwardCore> c) : core(std::move(c)) {}
  ~ForwardHandle() {
    {
      std::lock_guard lock(core->mu);
      core->retired = true;
    }
    core->cv.notify_all();
  }
  std::shared_ptr<ForwardCore> core;
};

namespace {

class BufferedSub : public Outleter {
 public:
  explicit BufferedSub(std::shared_ptr<ForwardHandle> handle)
      : handle_(std::move(handle)),
        core_(*handle_->core),
        q_(std::make_shared<SubQueue>()),
        out_done_(core_.out->Done()) {
    pending_.reserve(kSendRun);
  }
  ~BufferedSub() override { (void)Close(); }

  platform::Status Close() override {
    if (closed_.exchange(true)) return platform::Status::OK();
    done_.request_stop();  // a sender waiting for room gives up, so send_mu_ comes free
    std::lock_guard send(send_mu_);
    std::unique_lock lock(core_.mu);
    // Events the sender gathered were accepted: they join the queue whatever its length.
    if (!pending_.empty() && !q_->refused && !q_->closed) Enqueue();
    pending_.clear();
    q_->closed = true;
    q_->cv.notify_all();
    if (q_->ready) core_.cv.notify_one();  // deferred events still wait to be forwarded
    // A sender that ends by itself (end of file, run once) expects what it sent to be on its way
    // into the pipeline before whoever waits for it closes the shared outlet.
    q_->cv.wait_for(lock, out_done_, kCloseDrain,
                    [this] { return (q_->events.empty() && !q_->busy) || q_->refused; });
    return platform::Status::OK();
  }
  std::stop_token Done() const override { return done_.get_token(); }

  // Accepted events reach the shared outlet in order, also when this sub-outlet is closed in the
  // meantime; false once it is closed, the shared outlet is closed or refused an event.
  bool OnEvent(torva::Event event) override {
    std::lock_guard send(send_mu_);
    if (Stopped()) return false;
    pending_.push_back(std::move(event));
    return Hand(/*wake=*/true, /*sending=*/true);
  }
  bool OnEventDeferred(torva::Event event) override {
    std::lock_guard send(send_mu_);
    if (Stopped()) return false;
    pending_.push_back(std::move(event));
    return pending_.size() < kSendRun || Hand(/*wake=*/false, /*sending=*/true);
  }
  void Flush() override {
    std::lock_guard send(send_mu_);
    if (!pending_.empty() && !Stopped()) {
      (void)Hand(/*wake=*/true, /*sending=*/false);
      return;
    }
    bool wake;
    {
      std::lock_guard lock(core_.mu);
      wake = q_->ready;
    }
    if (wake) core_.cv.notify_one();
  }

 private:
  bool Stopped() const { return done_.stop_requested() || out_done_.stop_requested(); }

  // Moves the gathered events onto the task's queue and lists the queue with the task, starting
  // the task with the first event. Holds send_mu_ and core_.mu.
  void Enqueue() {
    for (torva::Event& ev : pending_) q_->events.push_back(std::move(ev));
    if (q_->ready || q_->busy) return;
    q_->ready = true;
    core_.ready.push_back(q_);
    if (!core_.started) {
      // The task starts with the first event, so a forwarder whose senders never send costs
      // no thread.
      core_.started = true;
      std::thread([core = handle_->core] { core->Run(); }).detach();
    }
  }

  // Moves the gathered events to the task's queue, waiting while it is full; false when the
  // shared outlet refused an event or the sub-outlet was closed meanwhile. In that case the event
  // being sent, the last one gathered when `sending`, is not accepted; those accepted before it
  // still go, as Close would send them. `wake`: wake the task as soon as the queue has events for
  // it; otherwise only once kWakeRun events wait. Holds send_mu_.
  bool Hand(bool wake, bool sending) {
    std::stop_token done = done_.get_token();
    bool ok;
    bool notify = false;
    {
      std::unique_lock lock(core_.mu);
      ok =
          q_->cv.wait(lock, done, [this] { return q_->events.size() < kSubBuffer || q_->refused; });
      if (!ok && sending) pending_.pop_back();
      if (!q_->refused && !q_->closed) {
        Enqueue();
        notify = q_->ready && (wake || q_->events.size() >= kWakeRun);
      } else {
        ok = false;
      }
    }
    pending_.clear();
    // Woken after the mutex is released, the task does not wake only to wait for it.
    if (notify) core_.cv.notify_one();
    return ok;
  }

  std::shared_ptr<ForwardHandle> handle_;
  ForwardCore& core_;
  std::shared_ptr<SubQueue> q_;
  std::stop_token out_done_;
  std::stop_source done_;
  std::atomic<bool> closed_{false};
  std::mutex send_mu_;                 // the sender's side: pending_
  std::vector<torva::Event> pending_;  // gathered, not yet on the task's queue
};

}  // namespace

std::shared_ptr<Outleter> CloseOnSignal(std::shared_ptr<Outleter> out,
                                        std::optional<std::stop_token> signal) {
  if (!signal.has_value() || !signal->stop_possible()) return out;
  return std::make_shared<SignalCloser>(std::move(out), *signal);
}

std::shared_ptr<Outleter> SubOutlet(std::shared_ptr<Outleter> out) {
  return std::make_shared<Sub>(std::move(out));
}

SubOutletForwarder::SubOutletForwarder(std::shared_ptr<Outleter> out)
    : handle_(std::make_shared<ForwardHandle>(std::make_shared<ForwardCore>(std::move(out)))) {}

SubOutletForwarder::~SubOutletForwarder() = default;

std::shared_ptr<Outleter> SubOutletForwarder::NewSub() {
  return std::make_shared<BufferedSub>(handle_);
}

std::shared_ptr<Outleter> BufferedSubOutlet(std::shared_ptr<Outleter> out) {
  return SubOutletForwarder(std::move(out)).NewSub();
}

}  // namespace kestrup::channel
