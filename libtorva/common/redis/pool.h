// A pool of connections to one Redis server: Get hands out an idle connection or dials a new one,
// and a connection given back waits idle for the next Get.
//
// At most `max_idle` connections wait idle; a connection given back beyond that closes the one
// that waited longest. With an `idle_timeout`, connections that waited idle longer are closed
// instead of handed out. A connection given back broken, or with answers still owed, is closed:
// its next user could not tell its own answers apart. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "libtorva/common/redis/conn.h"
#include "platform/status.h"

namespace torva::common::redis {

struct PoolOptions {
  size_t max_idle = 0;                                            // idle connections kept; 0: none
  std::chrono::nanoseconds idle_timeout{0};                       // zero: idle connections are kept
  std::function<platform::Result<std::unique_ptr<Conn>>()> dial;  // makes a new connection
};

class Pool;

// A connection taken from a pool; given back when this goes away or on Release.
class PooledConn {
 public:
  PooledConn() = default;
  PooledConn(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  ~PooledConn() { Release(); }
  PooledConn(PooledConn&&) noexcept = default;
  PooledConn& operator=(PooledConn&& other) noexcept;

  Conn* operator->() const { return conn_.get(); }
  Conn& operator*() const { return *conn_; }
  Conn* get() const { return conn_.get(); }
  // Gives the connection back now.
  void Release();

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static std::shared_ptr<Pool> New(PoolOptions options);
  // Closes the idle connections.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle connection, or a new one from `dial` (whose failure is returned). After Close:
  // "redis: get on closed pool".
  platform::Result<PooledConn> Get();
  // Closes the idle connections; connections in use close when given back.
  void Close();

  size_t IdleCount() const;
  // Connections handed out and not given back.
  size_t ActiveCount() const;

 private:
  friend class PooledConn;
  explicit Pool(PoolOptions options) : options_(std::move(options)) {}
  void Put(std::unique_ptr<Conn> conn);
  // Idle connections older than the time-out; called under mu_, closed by the caller outside it.
  std::deque<std::unique_ptr<Conn>> TakeStale(std::chrono::steady_clock::time_point now);

  struct Idle {
    std::unique_ptr<Conn> conn;
    std::chrono::steady_clock::time_point since;
  };
  const PoolOptions options_;
  mutable std::mutex mu_;
  std::deque<Idle> idle_;  // most recently given back first
  size_t active_ = 0;
  bool closed_ = false;
};

}  // namespace torva::common::redis
