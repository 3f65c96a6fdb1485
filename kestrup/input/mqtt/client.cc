/*
 * Runs an MQTT client on a single task: Connect starts it, Run goes round the brokers, and Serve
 * opens one library handle, drives it with mosquitto_loop and destroys it when that connection is
 * over. The library's callbacks run inside that loop, so they share the connection state with
 * Serve without a lock; some only leave a result for Serve to read after the loop returns. What
 * other threads touch, namely the quiesce time, the connection count, the end flag and the task
 * itself, is guarded by mu_. Timers, pending subscriptions and duplicate flags belong to one
 * connection and are dropped with it.
 */
#include "kestrup/input/mqtt/client.h"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kestrup::input::mqtt {

using platform::Status;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// MOSQ_ERR_ERRNO only says that the cause is in errno, so errno must still be intact when this is
// called.
std::string Reason(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  return mosquitto_strerror(rc);
}

}  // namespace

Client::Client(ClientOptions options, Handlers handlers)
    : options_(std::move(options)), handlers_(std::move(handlers)) {}

Client::~Client() { Disconnect(milliseconds(0)); }

void Client::Connect() {
  std::lock_guard lock(mu_);
  // A task that has ended stays joinable until Disconnect takes it, so a second call starts
  // nothing even then. Holding mu_ across the assignment keeps a task that ends quickly from
  // setting ended_ before task_ is stored.
  if (task_.joinable() || ended_) return;
  task_ = std::jthread([this](std::stop_token stop) {
    Run(stop);
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  });
}

void Client::RequestStop(milliseconds quiesce) {
  std::lock_guard lock(mu_);
  // Stored before the stop is requested, so that Quiesce finds the new value once the task notices
  // the stop.
  quiesce_ = quiesce;
  task_.request_stop();
  cv_.notify_all();
}

bool Client::WaitStopped(milliseconds timeout) {
  std::unique_lock lock(mu_);
  // A client that was never started counts as stopped at once.
  return cv_.wait_for(lock, timeout, [&] { return ended_ || !task_.joinable(); });
}

void Client::Disconnect(milliseconds quiesce) {
  RequestStop(quiesce);
  // The thread is moved out under the lock but joined without it: the task takes mu_ on its way
  // out and would otherwise deadlock with the join. Not to be called from a handler or timer, as a
  // thread cannot join itself.
  std::jthread task;
  {
    std::lock_guard lock(mu_);
    task = std::move(task_);
    ended_ = true;  // a later Connect does nothing
  }
  if (task.joinable()) task.join();
}

int Client::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

bool Client::Sleep(milliseconds d, std::stop_token stop) {
  std::unique_lock lock(mu_);
  // The predicate is constantly false, so notifications meant for WaitStopped do not cut the sleep
  // short; only the timeout or the stop token ends it.
  cv_.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

void Client::Run(std::stop_token stop) {
  static std::once_flag init;
  // The library's set-up is global to the process, while several clients may start on tasks of
  // their own.
  std::call_once(init, [] { mosquitto_lib_init(); });
  bool ever_connected = false;
  milliseconds reconnect_wait = std::chrono::seconds(1);
  while (!stop.stop_requested()) {
    bool was_connected = false;
    for (const Broker& broker : options_.brokers) {
      if (stop.stop_requested()) return;
      Outcome out = Serve(broker, stop);
      if (out == Outcome::kStopped) return;
      if (out == Outcome::kLost) {
        was_connected = true;
        break;  // reconnect from the first broker
      }
    }
    // A lost connection resets the back-off and starts a new round without a pause. If that round
    // and the following ones fail, the waits are 1 s, 2 s, 4 s and so on; with a maximum of 10
    // minutes, 512 s is followed by 600 s, not 1024 s.
    if (was_connected) {
      ever_connected = true;
      reconnect_wait = std::chrono::seconds(1);
      continue;  // at once
    }
    milliseconds wait = options_.connect_retry_interval;
    if (ever_connected) {
      wait = reconnect_wait;
      reconnect_wait = std::min(reconnect_wait * 2, options_.max_reconnect_interval);
    }
    if (!Sleep(wait, stop)) return;
  }
}

mosquitto* Client::Open(const Broker& broker) {
  if (broker.tls && !options_.tls) {
    log_.Errorf("connecting to {} failed: no TLS settings", broker.url);
    return nullptr;
  }
  // `this` is the user data that the static callbacks cast back to Client. The caller owns the
  // returned handle; on the error paths below it is destroyed here.
  mosquitto* m = mosquitto_new(options_.client_id.c_str(), /*clean_session=*/true, this);
  if (m == nullptr) {
    log_.Errorf("connecting to {} failed: {}", broker.url, std::strerror(errno));
    return nullptr;
  }
  mosquitto_connect_callback_set(m, &Client::OnConnect);
  mosquitto_disconnect_callback_set(m, &Client::OnDisconnect);
  mosquitto_message_callback_set(m, &Client::OnMessage);
  mosquitto_subscribe_callback_set(m, &Client::OnSubscribe);
  mosquitto_log_callback_set(m, &Client::OnLog);
  int rc = MOSQ_ERR_SUCCESS;
  if (!options_.username.empty() || !options_.password.empty()) {
    rc = mosquitto_username_pw_set(m, options_.username.c_str(),
                                   options_.password.empty() ? nullptr : options_.password.c_str());
  }
  if (rc == MOSQ_ERR_SUCCESS && broker.tls) {
    // Our own context: the library's defaults would load authorities from files only.
    rc = mosquitto_int_option(m, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    if (rc == MOSQ_ERR_SUCCESS) {
      rc = mosquitto_void_option(m, MOSQ_OPT_SSL_CTX, options_.tls->context());
    }
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    log_.Errorf("connecting to {} failed: {}", broker.url, Reason(rc));
    mosquitto_destroy(m);
    return nullptr;
  }
  return m;
}

Client::Outcome Client::Serve(const Broker& broker, std::stop_token stop) {
  mosq_ = Open(broker);
  if (mosq_ == nullptr) return Outcome::kConnectFailed;
  // The callbacks write these members, so values left from the previous connection must go first:
  // a stale lost_ would end the new one on its first pass.
  connack_ = -1;
  lost_ = false;
  // Whole seconds, and at least 5: 30000 ms gives 30, while 4900 ms is cut to 4 and raised to 5.
  // Zero is raised as well, so it does not turn the keep-alive off.
  const int keep_alive = static_cast<int>(std::max<int64_t>(
      5, std::chrono::duration_cast<std::chrono::seconds>(options_.keep_alive).count()));
  // The host name also becomes the TLS server name, which the certificate must match.
  int rc = mosquitto_connect_async(mosq_, broker.host.c_str(), broker.port, keep_alive);
  Outcome out = Outcome::kConnectFailed;
  bool connected = false;
  if (rc != MOSQ_ERR_SUCCESS) {
    log_.Errorf("connecting to {} failed: {}", broker.url, Reason(rc));
  } else {
    const Clock::time_point deadline = Clock::now() + options_.connect_timeout;
    for (;;) {
      if (stop.stop_requested()) {
        Quiesce(connected);
        out = Outcome::kStopped;
        break;
      }
      // At most 100 ms, so that a stop request or the connect deadline is noticed soon. A nearer
      // timer shortens it: with 2.7 ms left the cast gives 2 and the extra 1 makes it 3, so the
      // loop does not wake just before the timer is due. An overdue timer gives 1.
      int wait = 100;
      for (const Timer& t : timers_) {
        auto left = std::chrono::duration_cast<milliseconds>(t.at - Clock::now()).count();
        wait = static_cast<int>(std::clamp<int64_t>(left + 1, 1, wait));
      }
      rc = mosquitto_loop(mosq_, wait, 1);
      // Looked at before lost_, so that a refusal is logged with the broker's own reason and not
      // as a failed connection.
      if (!connected && connack_ >= 0) {
        if (connack_ != 0) {
          log_.Errorf("connection to {} refused: {}", broker.url,
                      mosquitto_connack_string(connack_));
          break;
        }
        connected = true;
        {
          // The lock ends before on_connect runs, since a handler that calls connections() would
          // lock mu_ again.
          std::lock_guard lock(mu_);
          ++connections_;
        }
        log_.Debugf("connected to {}", broker.url);
        if (handlers_.on_connect) handlers_.on_connect();
      }
      if (lost_ || rc != MOSQ_ERR_SUCCESS) {
        const int why = lost_ ? lost_rc_ : rc;
        if (connected) {
          log_.Errorf("connection to {} lost: {}", broker.url, Reason(why));
          out = Outcome::kLost;
        } else {
          log_.Errorf("connecting to {} failed: {}", broker.url, Reason(why));
        }
        break;
      }
      if (!connected && Clock::now() >= deadline) {
        log_.Errorf("connecting to {} failed: no answer within {} ms", broker.url,
                    options_.connect_timeout.count());
        break;
      }
      RunDueTimers();
    }
  }
  // Pending subscriptions go without their `done` being run, because their message ids mean
  // nothing on the next connection.
  mosquitto_destroy(mosq_);
  mosq_ = nullptr;
  timers_.clear();
  subscriptions_.clear();
  duplicates_.clear();
  return out;
}

void Client::Quiesce(bool connected) {
  if (!connected || lost_) return;
  milliseconds quiesce;
  {
    std::lock_guard lock(mu_);
    quiesce = quiesce_;
  }
  if (mosquitto_disconnect(mosq_) != MOSQ_ERR_SUCCESS) return;
  // Messages arriving in this loop still reach on_message, but timers no longer run. OnDisconnect
  // ends it early by setting lost_; with a quiesce time of 0 the body is never entered.
  const Clock::time_point deadline = Clock::now() + quiesce;
  while (!lost_ && Clock::now() < deadline) {
    if (mosquitto_loop(mosq_, 100, 1) != MOSQ_ERR_SUCCESS) break;
  }
}

void Client::RunDueTimers() {
  const Clock::time_point now = Clock::now();
  std::vector<std::function<void()>> due;
  // Due timers are taken out of timers_ before any runs, as a callback may call After and grow the
  // vector. One added that way waits for the next pass, even with no delay. Those due together run
  // in the order they were added, not by due time.
  auto it = std::stable_partition(timers_.begin(), timers_.end(),
                                  [&](const Timer& t) { return t.at > now; });
  for (auto d = it; d != timers_.end(); ++d) due.push_back(std::move(d->fn));
  timers_.erase(it, timers_.end());
  for (auto& fn : due) fn();  // may add timers
}

void Client::After(std::chrono::nanoseconds delay, std::function<void()> fn) {
  timers_.push_back(
      Timer{Clock::now() + std::chrono::duration_cast<Clock::duration>(delay), std::move(fn)});
}

Status Client::Subscribe(const std::vector<std::string>& topics, int qos,
                         std::function<void(Status)> done) {
  if (mosq_ == nullptr) return Status::Error("not connected");
  std::vector<char*> names;
  for (const std::string& t : topics) names.push_back(const_cast<char*>(t.c_str()));
  int mid = 0;
  int rc = mosquitto_subscribe_multiple(mosq_, &mid, static_cast<int>(names.size()), names.data(),
                                        qos, 0, nullptr);
  if (rc != MOSQ_ERR_SUCCESS) return Status::Error(Reason(rc));
  // Storing the entry after the request is sent is early enough: the answer is only read by a
  // later mosquitto_loop on this same task.
  subscriptions_[mid] = PendingSubscription{topics, std::move(done)};
  return Status::OK();
}

void Client::OnConnect(mosquitto*, void* self, int rc) {
  static_cast<Client*>(self)->connack_ = rc;
}

void Client::OnDisconnect(mosquitto*, void* self, int rc) {
  auto* c = static_cast<Client*>(self);
  c->lost_ = true;
  c->lost_rc_ = rc;
}

void Client::OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted) {
  auto* c = static_cast<Client*>(self);
  auto it = c->subscriptions_.find(mid);
  if (it == c->subscriptions_.end()) return;
  // Taken out of the map before `done` runs, as that may call Subscribe and change the map.
  PendingSubscription sub = std::move(it->second);
  c->subscriptions_.erase(it);
  std::string refused;
  for (int i = 0; i < count && i < static_cast<int>(sub.topics.size()); ++i) {
    // 0 to 2 is the granted quality of service, even if lower than requested; a broker refuses
    // with 128. For topics a and b, the answer 1, 128 names only b.
    if (granted[i] < 0 || granted[i] > 2) {
      if (!refused.empty()) refused += ", ";
      refused += sub.topics[static_cast<size_t>(i)];
    }
  }
  if (sub.done) {
    sub.done(refused.empty() ? Status::OK()
                             : Status::Error("the broker refused the topics " + refused));
  }
}

void Client::OnMessage(mosquitto*, void* self, const mosquitto_message* msg) {
  auto* c = static_cast<Client*>(self);
  Message m;
  m.topic = msg->topic != nullptr ? msg->topic : "";
  if (msg->payload != nullptr && msg->payloadlen > 0) {
    m.payload.assign(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
  }
  m.message_id = static_cast<uint16_t>(msg->mid);
  m.qos = static_cast<uint8_t>(msg->qos);
  m.retained = msg->retain;
  // The entry is used up here, so a later message that reuses the id does not inherit the flag.
  // Without an entry the message counts as no duplicate.
  if (auto it = c->duplicates_.find(msg->mid); it != c->duplicates_.end()) {
    m.duplicate = it->second;
    c->duplicates_.erase(it);
  }
  if (c->handlers_.on_message) c->handlers_.on_message(std::move(m));
}

void Client::OnLog(mosquitto*, void* self, int level, const char* text) {
  auto* c = static_cast<Client*>(self);
  if (level == MOSQ_LOG_DEBUG) {
    // The library hands messages over without their DUP flag; it names the flag in the line it
    // logs for every PUBLISH it receives, just before the message (or its release) is handed on.
    if (const char* p = std::strstr(text, " received PUBLISH (d")) {
      int dup = 0, qos = 0, retain = 0, mid = 0;
      // "(d1, q1, r0, m7," sets duplicates_[7] to true. All four numbers must be read, or nothing
      // is recorded.
      if (std::sscanf(p, " received PUBLISH (d%d, q%d, r%d, m%d,", &dup, &qos, &retain, &mid) ==
          4) {
        c->duplicates_[mid] = dup != 0;
      }
    }
  }
  switch (level) {
    case MOSQ_LOG_WARNING:
      c->log_.Warnf("{}", text);
      break;
    case MOSQ_LOG_ERR:
      c->log_.Errorf("{}", text);
      break;
    default:
      c->log_.Debugf("{}", text);
      break;
  }
}

}  // namespace kestrup::input::mqtt
