/*
 * Builds an input that connects to the configured brokers, subscribes to the topics and passes
 * each received message to the pipeline outlet as an event. The factory checks the settings,
 * broker URLs and TLS files first and opens the outlet last; connecting starts with Run. Each
 * connection leads through OnConnect to TrySubscribe, whose timer starts another attempt when no
 * answer comes. Stop hands the shutdown to a task of its own, while Wait and the destructor block
 * until that task is done and no message is in flight. The flags under mu_ tie these threads
 * together.
 */
#include "kestrup/input/mqtt/input.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "libtorva/logp/logger.h"
#include "libtorva/outputs/backoff.h"

namespace kestrup::input::mqtt {

using platform::Status;
using torva::common::MapStr;
using torva::common::Value;
using namespace std::chrono_literals;

torva::Event MessageEvent(const Message& message) {
  torva::Event event;
  event.timestamp = torva::common::Time::Now();
  (void)event.fields.Put("message", Value(message.payload));
  MapStr mqtt;
  (void)mqtt.Put("duplicate", Value(message.duplicate));
  (void)mqtt.Put("message_id", Value(message.message_id));
  (void)mqtt.Put("qos", Value(message.qos));
  (void)mqtt.Put("retained", Value(message.retained));
  (void)mqtt.Put("topic", Value(message.topic));
  (void)event.fields.Put("mqtt", Value(std::move(mqtt)));
  return event;
}

namespace {

// The back-off between subscriptions that were not answered in time.
constexpr auto kBackoffInit = 1s;
constexpr auto kBackoffMax = 8s;
// How long a disconnection may take for outstanding work.
constexpr auto kQuiesce = 3000ms;

class Input : public input::Input {
 public:
  Input(Config config, std::shared_ptr<channel::Outleter> outlet, ClientOptions options,
        std::chrono::milliseconds subscribe_timeout)
      : config_(std::move(config)),
        subscribe_timeout_(subscribe_timeout),
        outlet_(std::move(outlet)),
        log_(torva::logp::Logger("mqtt input").With({{"hosts", config_.hosts}})),
        backoff_(kBackoffInit, kBackoffMax),
        client_(std::move(options),
                Client::Handlers{[this] { OnConnect(); },
                                 [this](Message m) { OnMessage(std::move(m)); }}) {}

  ~Input() override {
    Stop();
    WaitDisconnected();
  }

  void Run() override {
    {
      // A Stop that comes before the first Run wins: the client is then not asked to connect.
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    std::call_once(run_once_, [this] {
      log_.Debugf("Run the input once.");
      client_.Connect();
    });
  }

  // Returns without waiting for the disconnection. Only the first call starts it; stopping_ turns
  // later ones, such as those from Wait and the destructor, into no-ops.
  void Stop() override {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    log_.Debugf("Stop the input.");
    // The disconnection runs on a task of its own. A message handler blocked by a full pipeline
    // holds the client's task: once the quiet period is over, closing the outlet releases it.
    disconnect_ = std::jthread([this] {
      client_.RequestStop(kQuiesce);
      // The client gets up to 5 s here (the 3 s quiet period plus 2 s) before the outlet is closed
      // under a blocked handler.
      if (!client_.WaitStopped(kQuiesce + 2s)) (void)outlet_->Close();
      client_.Disconnect(kQuiesce);
      (void)outlet_->Close();
      std::lock_guard lock(mu_);
      disconnected_ = true;
      cv_.notify_all();
    });
  }

  void Wait() override {
    log_.Debugf("Wait for the input to finish processing.");
    Stop();
    WaitDisconnected();
  }

 private:
  void WaitDisconnected() {
    std::unique_lock lock(mu_);
    // Both conditions are needed: a handler released by closing the outlet may still be on its way
    // to the decrement of in_flight_.
    cv_.wait(lock, [&] { return disconnected_ && in_flight_ == 0; });
  }

  // After every successful connection, on the client's task.
  void OnConnect() {
    backoff_.Reset();
    TrySubscribe();
  }

  void TrySubscribe() {
    log_.Debugf("Try subscribe to topics: {}", fmt::join(config_.topics, ", "));
    // Shared by the answer and the timer below: whichever runs first clears it, and the other then
    // does nothing. It is on the heap because both outlast this call.
    auto pending = std::make_shared<bool>(true);
    Status st = client_.Subscribe(config_.topics, config_.qos, [this, pending](Status outcome) {
      if (!*pending) return;
      *pending = false;
      // A refusal that arrives in time is logged but not retried, since pending is already cleared
      // and the timer will find nothing to do.
      if (!outcome.ok()) {
        log_.Warnf("Subscribing to topics failed due to error: {}", outcome.message());
      }
      backoff_.Reset();
    });
    if (!st.ok()) {
      // Answered at once: the subscription is over, whatever its outcome.
      log_.Warnf("Subscribing to topics failed due to error: {}", st.message());
      return;
    }
    client_.After(subscribe_timeout_, [this, pending] {
      if (!*pending) return;
      *pending = false;  // a late answer no longer counts
      client_.After(backoff_.Next(), [this] { TrySubscribe(); });
    });
  }

  void OnMessage(Message m) {
    {
      // Counted before the outlet is called and released after it. The lock is not held across
      // OnEvent, which can block on a full pipeline; holding it would keep Stop out.
      std::lock_guard lock(mu_);
      ++in_flight_;
    }
    log_.Debugf("Received message on topic '{}', messageID: {}, size: {}", m.topic, m.message_id,
                m.payload.size());
    (void)outlet_->OnEvent(MessageEvent(m));
    std::lock_guard lock(mu_);
    --in_flight_;
    cv_.notify_all();
  }

  const Config config_;
  const std::chrono::milliseconds subscribe_timeout_;
  std::shared_ptr<channel::Outleter> outlet_;
  const torva::logp::Logger log_;
  torva::outputs::EqualJitterBackoff backoff_;  // used on the client's task only
  Client client_;
  std::once_flag run_once_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool disconnected_ = false;
  int in_flight_ = 0;
  // Declared last, so it is destroyed first: its join ends before the mutex, the condition
  // variable and the client that the task uses go away.
  std::jthread disconnect_;
};

}  // namespace

platform::Result<std::unique_ptr<input::Input>> NewInputWith(
    const torva::cfg::Config& settings, std::shared_ptr<channel::Connector> connector,
    const Context& context, const Timing& timing) {
  Config config;
  SKARVEL_RETURN_IF_ERROR(Unpack(settings, &config));
  ClientOptions options = timing.client;
  options.brokers.clear();
  bool any_tls = false;
  const bool ssl = config.ssl.has_value() && config.ssl->IsEnabled();
  for (const std::string& host : config.hosts) {
    SKARVEL_ASSIGN_OR_RETURN(Broker b, ParseBroker(host));
    // TLS settings make every connection use TLS; without them a TLS URL uses the defaults.
    b.tls = b.tls || ssl;
    any_tls = any_tls || b.tls;
    options.brokers.push_back(std::move(b));
  }
  if (any_tls) {
    SKARVEL_ASSIGN_OR_RETURN(options.tls,
                             torva::common::transport::ClientTLS::New(
                                 ssl ? *config.ssl : torva::common::transport::TLSConfig{}));
  }
  options.client_id = config.client_id;
  options.username = config.username;
  options.password = config.password;

  torva::publisher::ClientConfig client;
  client.processing.dynamic_fields = context.dynamic_fields;
  // Comes after the URL and TLS checks, so settings refused by those open no pipeline client.
  SKARVEL_ASSIGN_OR_RETURN(std::shared_ptr<channel::Outleter> outlet,
                           connector->ConnectWith(settings, std::move(client)));
  return std::unique_ptr<input::Input>(std::make_unique<Input>(
      std::move(config), std::move(outlet), std::move(options), timing.subscribe_timeout));
}

platform::Result<std::unique_ptr<input::Input>> NewInput(
    const torva::cfg::Config& settings, std::shared_ptr<channel::Connector> connector,
    const Context& context) {
  return NewInputWith(settings, std::move(connector), context, Timing{});
}

Status Register(input::TypeRegistry& types) { return types.Register("mqtt", NewInput); }

}  // namespace kestrup::input::mqtt
