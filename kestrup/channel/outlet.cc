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

// Events on their way from a buffered sub-outlet to its forwarding task; shared so that the task
// may outlive the sub-outlet while a publish is blocked.
struct RunHandOff {
  std::mutex mu;
  std::condition_variable_any cv;  // room for the sender, events or the close for the task
  std::deque<torva::Event> events;
  bool queue_closed = false;  // the sub-outlet is closed: the task ends once it has drained
  bool refused = false;       // the shared outlet refused an event: nothing more is accepted
  bool busy = false;          // the task is handing a run of events to the shared outlet
};

// How long closing a sub-outlet waits for its accepted events to reach the shared outlet. A
// publish blocked longer than this (a full pipeline) is left to finish on the task.
constexpr std::chrono::seconds kCloseDrain{1};

// Events a sender may be ahead of the forwarding task. Large enough that the task takes events
// in runs (one wake-up for many events), small enough to hold little memory per harvester.
constexpr size_t kSubBuffer = 256;

class BufferedSub : public Outleter {
 public:
  explicit BufferedSub(std::shared_ptr<Outleter> out)
      : h_(std::make_shared<RunHandOff>()), out_done_(out->Done()) {
    std::thread([h = h_, out = std::move(out)] { Forward(*h, *out); }).detach();
  }
  ~BufferedSub() override { (void)Close(); }

  platform::Status Close() override {
    if (closed_.exchange(true)) return platform::Status::OK();
    done_.request_stop();
    std::unique_lock lock(h_->mu);
    h_->queue_closed = true;
    h_->cv.notify_all();
    // A sender that ends by itself (end of file, run once) expects what it sent to be on its way
    // into the pipeline before whoever waits for it closes the shared outlet.
    h_->cv.wait_for(lock, out_done_, kCloseDrain,
                    [this] { return (h_->events.empty() && !h_->busy) || h_->refused; });
    return platform::Status::OK();
  }
  std::stop_token Done() const override { return done_.get_token(); }

  // Accepted events reach the shared outlet in order, also when this sub-outlet is closed in the
  // meantime; false once it is closed, the shared outlet is closed or refused an event.
  bool OnEvent(torva::Event event) override {
    std::stop_token done = done_.get_token();
    if (done.stop_requested() || out_done_.stop_requested()) return false;
    std::unique_lock lock(h_->mu);
    if (!h_->cv.wait(lock, done,
                     [this] { return h_->events.size() < kSubBuffer || h_->refused; })) {
      return false;
    }
    if (h_->refused || h_->queue_closed) return false;
    h_->events.push_back(std::move(event));
    if (h_->events.size() == 1) h_->cv.notify_all();
    return true;
  }

 private:
  static void Forward(RunHandOff& h, Outleter& out) {
    std::vector<torva::Event> run;
    std::unique_lock lock(h.mu);
    while (true) {
      h.cv.wait(lock, [&] { return !h.events.empty() || h.queue_closed; });
      if (h.events.empty()) return;  // closed and drained
      run.assign(std::make_move_iterator(h.events.begin()),
                 std::make_move_iterator(h.events.end()));
      h.events.clear();
      h.busy = true;
      h.cv.notify_all();  // room for the sender
      lock.unlock();
      bool refused = false;
      for (torva::Event& ev : run) {
        if (!out.OnEvent(std::move(ev))) {
          refused = true;
          break;
        }
      }
      run.clear();
      lock.lock();
      h.busy = false;
      h.cv.notify_all();  // a closer may wait for the drain
      if (refused) {
        h.refused = true;
        h.events.clear();
        h.cv.notify_all();
        return;
      }
    }
  }

  std::shared_ptr<RunHandOff> h_;
  std::stop_token out_done_;
  std::stop_source done_;
  std::atomic<bool> closed_{false};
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

std::shared_ptr<Outleter> BufferedSubOutlet(std::shared_ptr<Outleter> out) {
  return std::make_shared<BufferedSub>(std::move(out));
}

}  // namespace kestrup::channel
