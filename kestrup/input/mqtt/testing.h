// A real mosquitto broker for tests, started on a free loopback port with a configuration written
// into a temporary directory, and a blocking publisher. Only tests include this.
#pragma once

#include <mosquitto.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/testing/server_process.h"
#include "platform/testing/temp_dir.h"

namespace kestrup::input::mqtt::testing {

class MosquittoBroker {
 public:
  // A plain listener on port(); with `tls` (the lines of a TLS listener: cafile, certfile,
  // keyfile, ...) a second listener on tls_port(). `global` holds further lines of the whole
  // configuration (password_file, ...), in place of allowing anonymous clients. The ports stay
  // the same across Stop and Start.
  explicit MosquittoBroker(std::string tls = "", std::string global = "")
      : port_(platform::testing::FreeTCPPort()),
        tls_port_(tls.empty() ? 0 : platform::testing::FreeTCPPort()),
        process_({"mosquitto", "-c", dir_ / "mosquitto.conf"}, port_, dir_ / "output.log") {
    // "user root" keeps a broker started by root able to read the test's files; it has no effect
    // for other users. The log file is written line by line, standard output is not.
    std::string conf = "user root\npersistence false\nlog_dest file " + dir_ / "mosquitto.log" +
                       "\nlog_type all\n" +
                       std::string(global.empty() ? "allow_anonymous true\n" : global) +
                       "listener " + std::to_string(port_) + " 127.0.0.1\n";
    if (!tls.empty()) conf += "listener " + std::to_string(tls_port_) + " 127.0.0.1\n" + tls;
    FILE* f = std::fopen((dir_ / "mosquitto.conf").c_str(), "w");
    if (f != nullptr) {
      std::fputs(conf.c_str(), f);
      std::fclose(f);
    }
  }

  bool Start() { return process_.Start(); }
  void Stop() { process_.Stop(); }
  const std::string& error() const { return process_.error(); }
  // What the broker logged (connections with their client id, clean-session flag and keep-alive).
  std::string Log() const {
    std::ifstream in(dir_ / "mosquitto.log");
    std::stringstream text;
    text << in.rdbuf() << process_.Output();
    return text.str();
  }

  int port() const { return port_; }
  int tls_port() const { return tls_port_; }
  std::string url(const std::string& scheme = "tcp") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }
  const platform::testing::TempDir& dir() const { return dir_; }

 private:
  platform::testing::TempDir dir_{"mosquitto"};
  int port_;
  int tls_port_;
  platform::testing::ServerProcess process_;
};

// Publishes one message on the broker at 127.0.0.1:`port` and waits until the broker took it.
inline bool Publish(int port, const std::string& topic, const std::string& payload, int qos = 0,
                    bool retain = false) {
  static const int init = mosquitto_lib_init();
  (void)init;
  mosquitto* m = mosquitto_new(nullptr, true, nullptr);
  if (m == nullptr) return false;
  static thread_local bool published;
  published = false;
  mosquitto_publish_callback_set(m, [](mosquitto*, void*, int) { published = true; });
  bool ok = mosquitto_connect(m, "127.0.0.1", port, 10) == MOSQ_ERR_SUCCESS &&
            mosquitto_publish(m, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                              payload.data(), qos, retain) == MOSQ_ERR_SUCCESS;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ok && !published && std::chrono::steady_clock::now() < deadline) {
    ok = mosquitto_loop(m, 50, 1) == MOSQ_ERR_SUCCESS;
  }
  ok = ok && published;
  mosquitto_disconnect(m);
  mosquitto_destroy(m);
  return ok;
}

}  // namespace kestrup::input::mqtt::testing
