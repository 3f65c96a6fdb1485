#include "kestrup/channel/outlet.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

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

}  // namespace

std::shared_ptr<Outleter> CloseOnSignal(std::shared_ptr<Outleter> out,
                                        std::optional<std::stop_token> signal) {
  if (!signal.has_value() || !signal->stop_possible()) return out;
  return std::make_shared<SignalCloser>(std::move(out), *signal);
}

std::shared_ptr<Outleter> SubOutlet(std::shared_ptr<Outleter> out) {
  return std::make_shared<Sub>(std::move(out));
}

}  // namespace kestrup::channel
