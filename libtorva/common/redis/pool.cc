/*
 * Lends out connections and keeps returned ones in idle_, newest at the front. Get takes from the
 * front and Put adds there, so the longest unused gather at the back, where TakeStale removes
 * them. mu_ guards idle_, active_ and closed_. Connections to be closed are moved into locals
 * declared before the lock, so they are destroyed after it is released.
 */
#include "libtorva/common/redis/pool.h"

namespace torva::common::redis {

using platform::Status;
using Clock = std::chrono::steady_clock;

PooledConn& PooledConn::operator=(PooledConn&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

void PooledConn::Release() {
  if (pool_ && conn_) pool_->Put(std::move(conn_));
  conn_.reset();
  pool_.reset();
}

std::shared_ptr<Pool> Pool::New(PoolOptions options) {
  return std::shared_ptr<Pool>(new Pool(std::move(options)));
}

Pool::~Pool() { Close(); }

std::deque<std::unique_ptr<Conn>> Pool::TakeStale(Clock::time_point now) {
  std::deque<std::unique_ptr<Conn>> stale;
  // A limit of zero or less means that idle connections never go stale.
  if (options_.idle_timeout.count() <= 0) return stale;
  // The oldest wait at the back.
  while (!idle_.empty() && now - idle_.back().since >= options_.idle_timeout) {
    stale.push_back(std::move(idle_.back().conn));
    idle_.pop_back();
  }
  return stale;
}

platform::Result<PooledConn> Pool::Get() {
  std::deque<std::unique_ptr<Conn>> stale;  // closed outside the lock
  {
    std::lock_guard lock(mu_);
    if (closed_) return Status::Error("redis: get on closed pool");
    stale = TakeStale(Clock::now());
    if (!idle_.empty()) {
      std::unique_ptr<Conn> conn = std::move(idle_.front().conn);
      idle_.pop_front();
      ++active_;
      return PooledConn(shared_from_this(), std::move(conn));
    }
    ++active_;  // counted while dialing, so that the pool's users see it in use
  }
  stale.clear();
  // Dialing happens without the lock, so a slow connect does not hold up other users of the pool.
  auto conn = options_.dial ? options_.dial() : Status::Invalid("redis: pool without dial");
  if (!conn.ok()) {
    std::lock_guard lock(mu_);
    --active_;
    return conn.status();
  }
  return PooledConn(shared_from_this(), std::move(*conn));
}

void Pool::Put(std::unique_ptr<Conn> conn) {
  std::deque<std::unique_ptr<Conn>> closing;
  {
    std::lock_guard lock(mu_);
    --active_;
    // An owed reply would reach the next user as the answer to the wrong command. An interrupted
    // transport is checked separately because Conn::Interrupt does not set err().
    const bool reusable =
        conn->err().ok() && conn->pending() == 0 && !conn->transport().interrupted();
    if (closed_ || !reusable || options_.max_idle == 0) {
      closing.push_back(std::move(conn));
    } else {
      const Clock::time_point now = Clock::now();
      idle_.push_front(Idle{std::move(conn), now});
      // With max_idle 2 and two waiting, the returned connection makes three and the oldest is
      // closed.
      if (idle_.size() > options_.max_idle) {
        closing.push_back(std::move(idle_.back().conn));
        idle_.pop_back();
      }
      closing = [&] {
        auto stale = TakeStale(now);
        for (auto& c : closing) stale.push_back(std::move(c));
        return stale;
      }();
    }
  }
}

void Pool::Close() {
  std::deque<Idle> idle;
  {
    std::lock_guard lock(mu_);
    // Connections still lent out are unaffected; Put sees closed_ and closes them on return.
    closed_ = true;
    idle.swap(idle_);
  }
}

size_t Pool::IdleCount() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

size_t Pool::ActiveCount() const {
  std::lock_guard lock(mu_);
  return active_;
}

}  // namespace torva::common::redis
