// A real redis-server for tests: started on a free loopback port with a configuration written into
// a temporary directory (no persistence), and commands to set it up. Only tests include this.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "libtorva/common/redis/conn.h"
#include "platform/testing/server_process.h"
#include "platform/testing/temp_dir.h"

namespace torva::common::redis::testing {

class RedisServer {
 public:
  // `extra` holds further configuration lines ("requirepass secret\n").
  explicit RedisServer(std::string extra = "")
      : port_(platform::testing::FreeTCPPort()),
        process_({"redis-server", dir_ / "redis.conf"}, port_, dir_ / "redis.log") {
    std::string conf = "port " + std::to_string(port_) +
                       "\nbind 127.0.0.1\nsave \"\"\nappendonly no\ndaemonize no\ndir " +
                       dir_.path() + "\n" + extra;
    FILE* f = std::fopen((dir_ / "redis.conf").c_str(), "w");
    if (f != nullptr) {
      std::fputs(conf.c_str(), f);
      std::fclose(f);
    }
  }

  // Starts the server; false with error() when it cannot run.
  bool Start() { return process_.Start(); }
  void Stop() { process_.Stop(); }
  const std::string& error() const { return process_.error(); }

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Runs one command on a new connection (authenticated with `password` when not empty).
  platform::Result<Reply> Command(std::initializer_list<std::string_view> args,
                                  const std::string& password = "") {
    DialOptions options;
    options.connect_timeout = options.read_timeout = options.write_timeout =
        std::chrono::seconds(10);
    options.password = password;
    SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<Conn> conn, Conn::Dial(address(), options));
    return conn->Do(args);
  }

 private:
  platform::testing::TempDir dir_{"redis"};
  int port_;
  platform::testing::ServerProcess process_;
};

}  // namespace torva::common::redis::testing
