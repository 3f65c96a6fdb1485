// An MQTT client on libmosquitto that keeps itself connected to one of several brokers: one task
// of its own makes the connections, reads and writes them and runs the handlers.
//
// Connecting tries the brokers in order. While no connection was ever made, a round that found no
// broker is repeated every `connect_retry_interval`; after a connection was lost the client
// reconnects at once, then after 1 second, 2, 4, ... up to `max_reconnect_interval`. A connect
// that has not been acknowledged by the broker within `connect_timeout` counts as failed. Every
// connection starts a clean session. The library's own log lines go to the logger "libmqtt"
// (debug and informational lines at debug level, warnings at warning level, errors at error
// level), and so do the client's reports of failed connections.
//
// Silent connections are found by the library's keep-alive: a PINGREQ after `keep_alive` without
// traffic, and the connection closed when the next `keep_alive` passes without an answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrup/input/mqtt/config.h"
#include "libtorva/common/transport/tls.h"
#include "libtorva/logp/logger.h"
#include "platform/status.h"

struct mosquitto;
struct mosquitto_message;

namespace kestrup::input::mqtt {

struct Message {
  std::string topic;
  std::string payload;
  uint16_t message_id = 0;
  uint8_t qos = 0;
  bool retained = false;
  bool duplicate = false;  // the broker sends it again
};

struct ClientOptions {
  std::vector<Broker> brokers;  // tried in order
  std::string client_id;
  std::string username;  // no credentials are sent when both are empty
  std::string password;
  // Used for the brokers with `tls`; required when any has it.
  std::shared_ptr<torva::common::transport::ClientTLS> tls;
  std::chrono::milliseconds keep_alive = std::chrono::seconds(30);
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds connect_retry_interval = std::chrono::seconds(30);
  std::chrono::milliseconds max_reconnect_interval = std::chrono::minutes(10);
};

class Client {
 public:
  struct Handlers {
    std::function<void()> on_connect;         // after every successful connection
    std::function<void(Message)> on_message;  // each received message, in order
  };

  // Handlers run on the client's task; they may call Subscribe and After.
  Client(ClientOptions options, Handlers handlers);
  // Disconnect(0).
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the client's task, which connects and keeps reconnecting. Only the first call acts.
  void Connect();

  // From a handler or a timer: subscribes to every topic at once with quality of service `qos`.
  // `done` runs on the client's task once the broker answered: OK, or an error naming the topics
  // the broker refused. It never runs when the connection ends first. A request that cannot be
  // sent fails at once with the library's reason.
  platform::Status Subscribe(const std::vector<std::string>& topics, int qos,
                             std::function<void(platform::Status)> done);
  // From a handler or a timer: runs `fn` on the client's task after `delay`, unless the
  // connection ends first.
  void After(std::chrono::nanoseconds delay, std::function<void()> fn);

  // Asks the task to end: a connected client sends DISCONNECT and waits up to `quiesce` for
  // outstanding work. Returns at once; WaitStopped or Disconnect wait for the end.
  void RequestStop(std::chrono::milliseconds quiesce);
  // Whether the task ended within `timeout`.
  bool WaitStopped(std::chrono::milliseconds timeout);
  // RequestStop, then waits for the task to end.
  void Disconnect(std::chrono::milliseconds quiesce);

  // Connections made so far (for tests and diagnostics).
  int connections() const;

 private:
  enum class Outcome { kConnectFailed, kLost, kStopped };
  struct Timer {
    std::chrono::steady_clock::time_point at;
    std::function<void()> fn;
  };

  void Run(std::stop_token stop);
  // One connection to `broker`, served until it fails, is lost or the client stops.
  Outcome Serve(const Broker& broker, std::stop_token stop);
  mosquitto* Open(const Broker& broker);
  // Sends DISCONNECT on a live connection and serves it until it closed or the quiesce time
  // passed.
  void Quiesce(bool connected);
  // Sleeps `d` unless the client stops first; false when it stopped.
  bool Sleep(std::chrono::milliseconds d, std::stop_token stop);
  void RunDueTimers();

  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnDisconnect(mosquitto*, void* self, int rc);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* msg);
  static void OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted);
  static void OnLog(mosquitto*, void* self, int level, const char* text);

  const ClientOptions options_;
  const Handlers handlers_;
  const torva::logp::Logger log_{"libmqtt"};

  // Touched by the client's task only.
  mosquitto* mosq_ = nullptr;
  int connack_ = -1;  // the broker's answer to the current connect; -1 while none
  bool lost_ = false;
  int lost_rc_ = 0;
  std::vector<Timer> timers_;
  struct PendingSubscription {
    std::vector<std::string> topics;
    std::function<void(platform::Status)> done;
  };
  std::map<int, PendingSubscription> subscriptions_;  // by message id
  std::map<int, bool> duplicates_;  // the DUP flag of received PUBLISH packets, by message id

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::chrono::milliseconds quiesce_{0};
  int connections_ = 0;
  bool ended_ = false;
  std::jthread task_;
};

}  // namespace kestrup::input::mqtt
