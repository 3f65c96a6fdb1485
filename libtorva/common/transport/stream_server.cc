/*
 * Serves stream connections, plain or TLS, from one thread that waits on epoll. Each round accepts
 * connections and reads ready sockets, hands the bytes to the connection's receiver, tells the
 * handler once that the round is done, and then closes idle connections. StreamServer owns the
 * thread: Start prepares the loop and launches it, RequestStop signals it through a flag and an
 * eventfd, and Wait joins it. Callbacks run on the loop's thread, so a slow one holds up the other
 * connections.
 */
#include "libtorva/common/transport/stream_server.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace torva::common::transport {

using platform::Status;

namespace {

// These two values travel in the epoll event's data beside connection ids, which is why next_id_
// starts at 2.
constexpr uint64_t kWakeId = 0;
constexpr uint64_t kListenerId = 1;
constexpr size_t kReadChunk = 64 * 1024;
// Reads per connection and round: a busy connection cannot starve the others.
constexpr int kReadsPerRound = 4;
// Connections accepted per round, so that reading goes on under a flood of connections.
constexpr int kAcceptsPerRound = 64;
// How long accepting pauses when the process is out of file descriptors.
constexpr std::chrono::milliseconds kAcceptBackoff{100};

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Holds the epoll state and the open connections. Apart from stop_ and the connection counter,
// which are atomic, its changing state has no lock and belongs to the thread in Run; another
// thread may call Wake.
class StreamServer::Loop {
  // Runs a callback; its time is left off the loop's own clock (VNow).
  template <typename F>
  auto Timed(F f) {
    const int64_t t0 = SteadyNs();
    auto done = [&] { paused_ns_ += SteadyNs() - t0; };
    // A void callback has no result to keep while the clock is corrected, so it needs its own
    // branch.
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      done();
    } else {
      auto r = f();
      done();
      return r;
    }
  }

 public:
  Loop(Socket listener, StreamServerSettings settings, StreamHandler* handler,
       std::atomic<int>* open)
      : listener_(std::move(listener)),
        settings_(std::move(settings)),
        handler_(handler),
        open_(open),
        buffer_(kReadChunk) {}

  ~Loop() {
    // Run closes its connections before returning, so this merely releases what is left and tells
    // no receiver.
    for (auto& [id, c] : conns_) FreeConn(*c);
  }

  Status Init() {
    epoll_ = Socket(epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_.valid()) return Status::FromErrno("epoll_create1", errno);
    wake_ = Socket(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake_.valid()) return Status::FromErrno("eventfd", errno);
    SKARVEL_RETURN_IF_ERROR(Add(wake_.fd(), EPOLLIN, kWakeId));
    SKARVEL_RETURN_IF_ERROR(Add(listener_.fd(), EPOLLIN, kListenerId));
    armed_ = true;
    return Status::OK();
  }

  void Wake() {
    // The flag is set before the write, so that the loop, once woken, finds it set.
    stop_.store(true, std::memory_order_release);
    uint64_t one = 1;
    (void)!::write(wake_.fd(), &one, sizeof(one));
  }

  void Run() {
    std::vector<epoll_event> events(256);
    while (!stop_.load(std::memory_order_acquire)) {
      int n = epoll_wait(epoll_.fd(), events.data(), static_cast<int>(events.size()), Timeout());
      if (n < 0) {
        if (errno == EINTR) continue;
        break;  // cannot happen with a valid epoll descriptor
      }
      delivered_ = false;
      for (int i = 0; i < n && !stop_.load(std::memory_order_acquire); ++i) {
        const uint64_t id = events[i].data.u64;
        // The eventfd is not read: its one purpose is to end the wait, after which the loop
        // condition sees stop_. Staying readable, it also wakes a wait that begins after the
        // write.
        if (id == kWakeId) continue;
        if (id == kListenerId) {
          AcceptSome();
          continue;
        }
        // Ids are not reused as descriptor numbers are, so an event cannot reach a newer
        // connection that got the same descriptor.
        auto it = conns_.find(id);
        if (it != conns_.end()) Serve(*it->second, events[i].events);
      }
      ServeBuffered();
      // Called at most once per round, after the last delivery, and skipped when no receiver got
      // data or an end of stream.
      if (delivered_) Timed([&] { handler_->RoundDone(); });
      CloseIdle();
      // The pause mark is cleared before arming, since Close takes a non-zero value to mean that
      // accepting is still suspended. If the connection limit holds by then, AcceptSome disarms
      // again.
      if (!armed_ && retry_at_ != 0 && SteadyNs() >= retry_at_) {
        retry_at_ = 0;
        Arm();
      }
    }
    // With the listener closed, Arm does nothing while the connections below are closed. Each
    // Close erases its entry, which ends the loop.
    listener_.Close();
    while (!conns_.empty()) Close(*conns_.begin()->second, Status::Cancelled(kClosedConnection));
  }

 private:
  struct Conn {
    uint64_t id = 0;
    int fd = -1;
    SSL* ssl = nullptr;
    bool handshaking = false;
    // Set while TLS needs the socket to become writable before it can go on.
    bool want_write = false;
    std::unique_ptr<StreamReceiver> rx;
    int64_t last_active = 0;  // on the loop's own clock (VNow)
    Conn* prev = nullptr;     // the idle list: least recently active first
    Conn* next = nullptr;
  };

  Status Add(int fd, uint32_t events, uint64_t id) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    if (epoll_ctl(epoll_.fd(), EPOLL_CTL_ADD, fd, &ev) != 0) {
      return Status::FromErrno("epoll_ctl", errno);
    }
    return Status::OK();
  }

  // The loop's clock: steady time less the time spent inside callbacks, so that a connection is
  // idle only while the loop could have read from it.
  int64_t VNow() const { return SteadyNs() - paused_ns_; }

  int Timeout() const {
    // Decrypted bytes are already waiting in memory, so the loop must not sleep.
    if (!buffered_.empty()) return 0;
    int64_t wait = -1;
    // The head of the list was active longest ago, so its deadline comes first and the others need
    // no look.
    if (settings_.idle_timeout.count() > 0 && head_ != nullptr) {
      wait = std::max<int64_t>(0, head_->last_active + settings_.idle_timeout.count() - VNow());
    }
    if (!armed_ && retry_at_ != 0) {
      int64_t until = std::max<int64_t>(0, retry_at_ - SteadyNs());
      wait = wait < 0 ? until : std::min(wait, until);
    }
    if (wait < 0) return -1;
    // Rounded up to whole milliseconds, because waking just before a deadline would make the loop
    // spin: 1,500,000 ns becomes 2 ms. Waits are cut to 60 s, after which the time is worked out
    // anew.
    return static_cast<int>(std::min<int64_t>((wait + 999'999) / 1'000'000, 60'000));
  }

  void Arm() {
    if (armed_ || !listener_.valid()) return;
    armed_ = Add(listener_.fd(), EPOLLIN, kListenerId).ok();
  }
  // While accepting is suspended the listener has to leave epoll, or a pending connection would
  // end each wait at once. New connections queue in the system meanwhile.
  void Disarm() {
    if (!armed_) return;
    epoll_ctl(epoll_.fd(), EPOLL_CTL_DEL, listener_.fd(), nullptr);
    armed_ = false;
  }
  bool AtLimit() const {
    return settings_.max_connections > 0 &&
           open_->load(std::memory_order_relaxed) >= settings_.max_connections;
  }

  void AcceptSome() {
    for (int i = 0; i < kAcceptsPerRound; ++i) {
      if (AtLimit()) {
        Disarm();
        return;
      }
      sockaddr_storage ss{};
      socklen_t len = sizeof(ss);
      int fd = accept4(listener_.fd(), reinterpret_cast<sockaddr*>(&ss), &len,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // Saved at once, because the callback below may change errno.
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return;
        // These concern a single attempt or connection, so the next one is tried.
        if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
        Timed([&] { handler_->AcceptFailed(Status::FromErrno("accept", err)); });
        // The connection that could not be accepted stays queued and keeps the listener readable;
        // without the pause the loop would fail on it over and over.
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          Disarm();
          retry_at_ = SteadyNs() + std::chrono::nanoseconds(kAcceptBackoff).count();
        }
        return;
      }
      Open(fd, ss, len);
    }
  }

  // Takes over the descriptor and closes it on each failing path. The counter rises after the last
  // step that can fail here, so those paths have nothing to take back.
  void Open(int fd, const sockaddr_storage& ss, socklen_t len) {
    auto c = std::make_unique<Conn>();
    c->id = next_id_++;
    c->fd = fd;
    Peer peer;
    if (ss.ss_family != AF_UNIX)
      peer.remote_address = AddressText(reinterpret_cast<const sockaddr*>(&ss), len);
    if (settings_.tls) {
      c->ssl = settings_.tls->NewConnection(fd);
      if (c->ssl == nullptr) {
        ::close(fd);
        Timed([&] {
          handler_->AcceptFailed(
              Status::Error("tls: cannot create a connection: " + LastTLSError("out of memory")));
        });
        return;
      }
      c->handshaking = true;
    }
    if (!Add(fd, EPOLLIN, c->id).ok()) {
      // Close would be wrong here: the connection is not yet counted, listed or in the map.
      FreeConn(*c);
      return;
    }
    open_->fetch_add(1, std::memory_order_relaxed);
    // The socket is already in epoll, but its events are read by this same thread later, when the
    // receiver is in place.
    c->rx = Timed([&] { return handler_->Accepted(peer); });
    // The map takes over the pointer, not the object, so this address stays valid.
    Conn* raw = c.get();
    conns_.emplace(c->id, std::move(c));
    Touch(*raw);
  }

  // Moves the connection to the tail of the idle list. As the loop's clock does not run backwards,
  // the list stays sorted by last_active, which Timeout and CloseIdle rely on.
  void Touch(Conn& c) {
    c.last_active = VNow();
    if (tail_ == &c) return;
    Unlink(c);
    c.prev = tail_;
    c.next = nullptr;
    if (tail_ != nullptr) tail_->next = &c;
    tail_ = &c;
    if (head_ == nullptr) head_ = &c;
  }
  void Unlink(Conn& c) {
    if (c.prev != nullptr) c.prev->next = c.next;
    if (c.next != nullptr) c.next->prev = c.prev;
    if (head_ == &c) head_ = c.next;
    if (tail_ == &c) tail_ = c.prev;
    c.prev = c.next = nullptr;
  }

  // Writability is watched only on request: a socket is writable nearly all the time, and watching
  // it throughout would keep the loop from sleeping.
  void SetWantWrite(Conn& c, bool want) {
    if (c.want_write == want) return;
    c.want_write = want;
    epoll_event ev{};
    ev.events = want ? (EPOLLIN | EPOLLOUT) : EPOLLIN;
    ev.data.u64 = c.id;
    epoll_ctl(epoll_.fd(), EPOLL_CTL_MOD, c.fd, &ev);
  }

  void Serve(Conn& c, uint32_t events) {
    // Cleared before the retry, which sets it again if TLS still cannot write.
    if (c.want_write && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) SetWantWrite(c, false);
    // On false the connection may already be destroyed, so it must not be touched. On success
    // reading goes on at once, since application data may have arrived along with the end of the
    // handshake.
    if (c.handshaking && !Handshake(c)) return;
    Read(c);
  }

  // Connections whose TLS layer holds decrypted bytes that no socket event will announce.
  void ServeBuffered() {
    if (buffered_.empty()) return;
    std::vector<uint64_t> ids;
    // Read may add ids to buffered_ again. Swapping first puts those off to the next round and
    // keeps this loop's list unchanged.
    ids.swap(buffered_);
    for (uint64_t id : ids) {
      if (stop_.load(std::memory_order_acquire)) return;
      // The connection may have been closed by an event earlier in this round.
      auto it = conns_.find(id);
      if (it != conns_.end()) Read(*it->second);
    }
  }

  // False while the handshake is unfinished or when it failed (the connection is then closed).
  bool Handshake(Conn& c) {
    // SSL_get_error also looks at the thread's error queue, where an entry left by another
    // connection would be blamed on this one.
    ERR_clear_error();
    int r = SSL_do_handshake(c.ssl);
    if (r == 1) {
      c.handshaking = false;
      TLSInfo info = ConnectionInfo(c.ssl);
      Timed([&] { c.rx->Secured(info); });
      return true;
    }
    int err = SSL_get_error(c.ssl, r);
    if (err == SSL_ERROR_WANT_READ) return false;
    if (err == SSL_ERROR_WANT_WRITE) {
      SetWantWrite(c, true);
      return false;
    }
    Close(c, Status::Error("tls handshake: " + TLSFailure(err)));
    return false;
  }

  std::string TLSFailure(int err) {
    // Taken before LastTLSError, which may change errno. The TLS library's own reason is preferred
    // to the system's.
    const int saved_errno = errno;
    std::string reason = LastTLSError("");
    if (!reason.empty()) return reason;
    if (err == SSL_ERROR_SYSCALL && saved_errno != 0) return std::strerror(saved_errno);
    return err == SSL_ERROR_SYSCALL ? "connection closed" : fmt::format("ssl error {}", err);
  }

  void Read(Conn& c) {
    // With 64 KiB a read, one connection gets at most 256 KiB a round before the others have their
    // turn.
    for (int i = 0; i < kReadsPerRound; ++i) {
      ssize_t r;
      if (c.ssl != nullptr) {
        ERR_clear_error();
        r = SSL_read(c.ssl, buffer_.data(), static_cast<int>(buffer_.size()));
        if (r <= 0) {
          int err = SSL_get_error(c.ssl, static_cast<int>(r));
          if (err == SSL_ERROR_WANT_READ) return;
          if (err == SSL_ERROR_WANT_WRITE) {
            SetWantWrite(c, true);
            return;
          }
          // The peer closed the TLS session properly, the counterpart of a plain read returning 0.
          // A connection that just breaks off takes the error path below.
          if (err == SSL_ERROR_ZERO_RETURN) {
            Finish(c);
            return;
          }
          Close(c, Status::Error("read: tls: " + TLSFailure(err)));
          return;
        }
      } else {
        r = ::read(c.fd, buffer_.data(), buffer_.size());
        if (r == 0) {
          Finish(c);
          return;
        }
        if (r < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) return;
          if (errno == EINTR) continue;
          Close(c, Status::FromErrno("read", errno));
          return;
        }
      }
      // Done before the callback; the time spent in Receive does not count as idle, because VNow
      // leaves it out.
      Touch(c);
      delivered_ = true;
      Status st = Timed(
          [&] { return c.rx->Receive(std::string_view(buffer_.data(), static_cast<size_t>(r))); });
      if (!st.ok()) {
        // This destroys the connection, so the method has to return without using it again.
        Close(c, st);
        return;
      }
      if (stop_.load(std::memory_order_acquire)) return;
      // A short read means the socket is empty, which saves a call that would return EAGAIN; epoll
      // reports later data. For TLS a short read says nothing, as records are often smaller than
      // the buffer.
      if (c.ssl == nullptr && static_cast<size_t>(r) < buffer_.size()) return;  // drained
    }
    // Reached when the round's reads are used up. Bytes still inside the TLS layer make no socket
    // event, so the id is noted for ServeBuffered.
    if (c.ssl != nullptr && SSL_pending(c.ssl) > 0) buffered_.push_back(c.id);
  }

  void Finish(Conn& c) {
    delivered_ = true;
    // The status from End becomes the reason passed to Closed, so a receiver can turn an orderly
    // end into an error.
    Status st = Timed([&] { return c.rx->End(); });
    Close(c, st);
  }

  void CloseIdle() {
    if (settings_.idle_timeout.count() <= 0) return;
    const int64_t now = VNow();
    // Close unlinks the head, so the loop moves on to the next oldest and stops at the first that
    // is recent enough.
    while (head_ != nullptr && head_->last_active + settings_.idle_timeout.count() <= now) {
      Close(*head_, Status::Timeout(kIdleTimeout));
    }
  }

  // Resets both fields, so a second call does nothing. The TLS object goes first, while its
  // descriptor is still open.
  void FreeConn(Conn& c) {
    if (c.ssl != nullptr) {
      SSL_free(c.ssl);
      c.ssl = nullptr;
    }
    if (c.fd >= 0) {
      ::close(c.fd);
      c.fd = -1;
    }
  }

  void Close(Conn& c, const Status& reason) {
    epoll_ctl(epoll_.fd(), EPOLL_CTL_DEL, c.fd, nullptr);
    Unlink(c);
    FreeConn(c);
    // The receiver is taken out before the entry is erased and called last, so that during Closed
    // the connection is already gone from the map, the list and the count.
    std::unique_ptr<StreamReceiver> rx = std::move(c.rx);
    const uint64_t id = c.id;
    conns_.erase(id);  // `c` is gone from here on
    open_->fetch_sub(1, std::memory_order_relaxed);
    if (rx) Timed([&] { rx->Closed(reason); });
    // A freed slot lets accepting resume after the connection limit, but not during the pause for
    // lack of descriptors, which Run ends itself.
    if (!AtLimit() && retry_at_ == 0 && !stop_.load(std::memory_order_acquire)) Arm();
  }

  Socket listener_;
  const StreamServerSettings settings_;
  StreamHandler* const handler_;
  std::atomic<int>* const open_;
  Socket epoll_;
  Socket wake_;
  std::atomic<bool> stop_{false};
  bool armed_ = false;
  int64_t retry_at_ = 0;  // steady ns at which accepting resumes after running out of descriptors
  int64_t paused_ns_ = 0;
  bool delivered_ = false;
  uint64_t next_id_ = 2;
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns_;
  Conn* head_ = nullptr;
  Conn* tail_ = nullptr;
  std::vector<uint64_t> buffered_;
  std::vector<char> buffer_;
};

// The port is read in the initialiser, before the body moves the listener into the loop.
StreamServer::StreamServer(Socket listener, StreamServerSettings settings, StreamHandler* handler)
    : port_(LocalPort(listener)) {
  loop_ = std::make_unique<Loop>(std::move(listener), std::move(settings), handler, &open_);
}

StreamServer::~StreamServer() { Stop(); }

Status StreamServer::Start() {
  // A second Start while the thread is held does nothing and reports success.
  if (task_.joinable()) return Status::OK();
  SKARVEL_RETURN_IF_ERROR(loop_->Init());
  task_ = std::jthread([this] { loop_->Run(); });
  return Status::OK();
}

// Signals and returns at once; Wait does the joining. Before Start it has no effect.
void StreamServer::RequestStop() {
  if (task_.joinable()) loop_->Wake();
}

void StreamServer::Wait() {
  if (task_.joinable()) task_.join();
}

}  // namespace torva::common::transport
