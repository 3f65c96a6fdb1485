/*
 * Runs an HTTP server that takes gzip bodies holding JSON arrays, turns them into one line per
 * element and hands the lines to a sink. One thread accepts connections and starts a further
 * thread for each, which reads a request, handles it and replies until either side wants to close.
 * The connection threads share the sink, the fault plan and atomic counters; the stop flag and the
 * list of connections each have their own mutex. A fault plan, set at the start or through
 * /control, can make batches stall, fail with a chosen status or lose their connection. Stopping
 * ends the accept thread first and the connection threads after it.
 */
#include "tools/collector/collector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/collector/event_sink.h"
#include "tools/collector/gunzip.h"
#include "tools/collector/http_conn.h"
#include "tools/collector/json_lines.h"

namespace tools::collector {

std::string CollectorStats::ToJson() const {
  return "{\"connections\":" + std::to_string(connections) +
         ",\"requests\":" + std::to_string(requests) + ",\"accepted\":" + std::to_string(accepted) +
         ",\"refused\":" + std::to_string(refused) + ",\"aborted\":" + std::to_string(aborted) +
         ",\"events\":" + std::to_string(events) + ",\"bytes\":" + std::to_string(bytes) +
         ",\"json_bytes\":" + std::to_string(json_bytes) + "}";
}

namespace {

constexpr size_t kMaxControlBody = 64 * 1024;
constexpr size_t kReadBuffer = 256 * 1024;

// Compares without stopping at the first difference, so timing tells nothing about the secret.
bool SecretEquals(std::string_view a, std::string_view b) {
  // The length difference is recorded up front, because b is padded with zeros in the loop: "ab"
  // followed by a zero byte matches "ab" in each position, yet must not be equal.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  }
  return diff == 0;
}

// True when the peer has closed or reset its side.
bool PeerGone(int fd) {
  // The zero timeout makes this a look at the present state, without waiting. POLLRDHUP has to be
  // asked for, while POLLHUP and POLLERR are reported regardless. A client that has closed just
  // its sending side counts as gone too.
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) < 0) return true;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Per-connection state reused across the requests of one connection.
struct Workspace {
  explicit Workspace(size_t max_body) : decoder(max_body), read_buf(kReadBuffer) {}
  GzipDecoder decoder;
  JsonLines splitter;
  std::string json;
  std::string lines;
  std::vector<char> read_buf;
};

enum class After { kKeepAlive, kClose };

class CollectorImpl final : public Collector {
 public:
  CollectorImpl(CollectorOptions options, std::unique_ptr<EventSink> sink, int listen_fd,
                uint16_t port)
      : options_(std::move(options)), sink_(std::move(sink)), listen_fd_(listen_fd), port_(port) {
    // The rule is in place before the thread starts, so the first request already meets it.
    // Starting the thread in the body also means that the mutexes and counters declared after
    // accept_thread_ exist by then.
    faults_.Set(options_.faults);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~CollectorImpl() override { Stop(); }

  void Stop() override {
    {
      std::lock_guard lock(stop_mu_);
      // A repeated call returns here, so the destructor may follow an explicit Stop without
      // joining the threads twice.
      if (stopping_) return;
      stopping_ = true;
    }
    // Wakes stalled batches and an accept loop that waits for free descriptors.
    stop_cv_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    // The shutdown above makes a blocked accept4 fail, and AcceptLoop then sees the flag. Once it
    // is joined, no new slot can appear.
    accept_thread_.join();
    std::list<Slot> slots;
    {
      std::lock_guard lock(slots_mu_);
      for (Slot& s : slots_) {
        // A finished slot has closed its descriptor, and the number may belong to something else
        // by now.
        if (!s.done) ::shutdown(s.fd, SHUT_RDWR);
      }
      // Swapping a std::list keeps its nodes where they are, so the Slot references held by
      // running threads stay valid.
      slots.swap(slots_);
    }
    // The joins happen without slots_mu_, since Serve needs that mutex for its last step and would
    // otherwise never end.
    for (Slot& s : slots) s.thread.join();
    ::close(listen_fd_);
  }

  uint16_t port() const override { return port_; }

  // The counters are read one by one, so a snapshot taken under load need not add up: a batch
  // still in work is in `requests` but not yet in `accepted`, `refused` or `aborted`.
  CollectorStats Stats() const override {
    CollectorStats s;
    s.connections = connections_.load(std::memory_order_relaxed);
    s.requests = requests_.load(std::memory_order_relaxed);
    s.accepted = accepted_.load(std::memory_order_relaxed);
    s.refused = refused_.load(std::memory_order_relaxed);
    s.aborted = aborted_.load(std::memory_order_relaxed);
    s.events = events_.load(std::memory_order_relaxed);
    s.bytes = bytes_.load(std::memory_order_relaxed);
    s.json_bytes = json_bytes_.load(std::memory_order_relaxed);
    return s;
  }

  void SetFaults(const FaultRule& rule) override { faults_.Set(rule); }

 private:
  // One connection and its thread. After the thread has started, `fd` is closed and `done` is set
  // under slots_mu_.
  struct Slot {
    int fd = -1;
    bool done = false;
    std::thread thread;
  };

  bool stopping() {
    std::lock_guard lock(stop_mu_);
    return stopping_;
  }

  void AcceptLoop() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (stopping()) return;
        // Out of descriptors, the pending connection stays queued and accept4 would fail again at
        // once, so the loop pauses for 50 ms instead of spinning. Stop cuts the pause short.
        if (errno == EMFILE || errno == ENFILE) {
          std::unique_lock lock(stop_mu_);
          stop_cv_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stopping_; });
          continue;
        }
        // Other errors end accepting for good, while connections already open go on.
        return;
      }
      connections_.fetch_add(1, std::memory_order_relaxed);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // The limit holds for each single receive, not for a whole request; 0 means no limit.
      timeval tv{options_.idle_timeout_seconds, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::lock_guard lock(slots_mu_);
      // Ended threads are collected when the next connection comes in, or else by Stop. Joining
      // under the lock does not block on it: `done` can only be seen here once Serve has released
      // slots_mu_.
      for (auto it = slots_.begin(); it != slots_.end();) {
        if (it->done) {
          it->thread.join();
          it = slots_.erase(it);
        } else {
          ++it;
        }
      }
      if (stopping()) {  // Stop may have shut the others down already; do not leave this one open
        ::close(fd);
        return;
      }
      // The list keeps the slot's address stable for the thread. As slots_mu_ is held until the
      // thread object is stored, even a connection that ends at once cannot mark its slot done
      // before that.
      Slot& slot = slots_.emplace_back();
      slot.fd = fd;
      slot.thread = std::thread([this, &slot] { Serve(slot); });
    }
  }

  void Serve(Slot& slot) {
    HttpConn conn(slot.fd);
    Workspace ws(options_.max_body);
    HttpRequest req;
    for (;;) {
      platform::Status st = conn.ReadHead(req);
      if (!st.ok()) {
        // Only a malformed head gets an answer. After other failures the connection is simply
        // closed.
        if (st.code() == platform::Code::kInvalid) {
          (void)conn.WriteResponse(400, "text/plain", st.message() + "\n", false);
        }
        break;
      }
      if (Handle(conn, req, ws) == After::kClose || !req.keep_alive) break;
    }
    // Closing and marking are one step under the lock, so Stop cannot shut down a descriptor
    // number that has been closed and reused.
    std::lock_guard lock(slots_mu_);
    ::close(slot.fd);
    slot.done = true;
  }

  After Handle(HttpConn& conn, const HttpRequest& req, Workspace& ws) {
    std::string_view path = req.target;
    // The query is cut off, so "/stats?x=1" is served as "/stats". Without a '?' find gives npos
    // and the path stays whole.
    path = path.substr(0, path.find('?'));
    if (path == "/stats") {
      if (req.method != "GET") return Answer(conn, req, 405, "use GET\n");
      // On a kept connection the next head follows this body, so unread bytes would be taken for
      // the next request.
      if (!conn.DiscardBody().ok()) return After::kClose;
      return Reply(conn, req, 200, "application/json", Stats().ToJson() + "\n");
    }
    if (path == "/control") {
      if (req.method != "POST") return Answer(conn, req, 405, "use POST\n");
      return HandleControl(conn, req);
    }
    if (req.method != "POST") return Answer(conn, req, 405, "use POST\n");
    // Any other path takes a batch. Only these count in requests_; /stats and /control do not.
    return HandleBatch(conn, req, ws);
  }

  // Answers with a plain text after dropping the rest of the request body.
  After Answer(HttpConn& conn, const HttpRequest& req, int status, std::string_view text) {
    if (!conn.DiscardBody().ok()) return After::kClose;
    return Reply(conn, req, status, "text/plain", text);
  }

  After Reply(HttpConn& conn, const HttpRequest& req, int status, std::string_view content_type,
              std::string_view body) {
    if (!conn.WriteResponse(status, content_type, body, req.keep_alive).ok()) {
      return After::kClose;
    }
    return req.keep_alive ? After::kKeepAlive : After::kClose;
  }

  After HandleControl(HttpConn& conn, const HttpRequest& req) {
    if (req.expect_continue && !conn.WriteContinue().ok()) return After::kClose;
    std::string body;
    char buf[4096];
    for (;;) {
      auto n = conn.ReadBody(buf, sizeof buf);
      if (!n.ok()) return After::kClose;
      if (*n == 0) break;
      body.append(buf, *n);
      // The size is checked after appending: 65536 bytes pass and 65537 are refused.
      if (body.size() > kMaxControlBody) return Answer(conn, req, 413, "control body too large\n");
    }
    auto rule = FaultRule::Parse(body);
    // A rule that does not parse leaves the one in force unchanged.
    if (!rule.ok()) return Reply(conn, req, 400, "text/plain", rule.status().message() + "\n");
    faults_.Set(*rule);
    return Reply(conn, req, 200, "application/json", "{\"ok\":true}\n");
  }

  // Checks the identification headers; on failure fills the status and text to answer with.
  bool Authorised(const HttpRequest& req, int& status, std::string& text) const {
    const std::string* app_id = req.Header("App_id");
    // With no app_id configured, any non-empty App_id will do. It is checked before the token, so
    // a request with both wrong gets 403, not 401.
    if (app_id == nullptr || app_id->empty() ||
        (!options_.app_id.empty() && *app_id != options_.app_id)) {
      status = 403;
      text = "missing or unknown App_id\n";
      return false;
    }
    if (!options_.token.empty()) {
      const std::string* token = req.Header("Token");
      if (token == nullptr || !SecretEquals(*token, options_.token)) {
        status = 401;
        text = "missing or wrong Token\n";
        return false;
      }
    }
    return true;
  }

  // Reads the body through the decoder into ws.json. Invalid: bad data (the rest of the body is
  // still to be read); other errors: the connection failed.
  platform::Status ReadBatchBody(HttpConn& conn, Workspace& ws) {
    // The previous batch may have failed half way, so the decoder can still hold part of it.
    ws.decoder.Reset();
    ws.json.clear();
    for (;;) {
      SKARVEL_ASSIGN_OR_RETURN(size_t n, conn.ReadBody(ws.read_buf.data(), ws.read_buf.size()));
      if (n == 0) break;
      // Counts compressed bytes as they arrive, refused batches included, whereas json_bytes_
      // below grows only by bodies decoded to the end.
      bytes_.fetch_add(n, std::memory_order_relaxed);
      SKARVEL_RETURN_IF_ERROR(ws.decoder.Feed(std::string_view(ws.read_buf.data(), n)));
    }
    SKARVEL_RETURN_IF_ERROR(ws.decoder.Finish(ws.json));
    json_bytes_.fetch_add(ws.json.size(), std::memory_order_relaxed);
    return platform::Status::OK();
  }

  After HandleBatch(HttpConn& conn, const HttpRequest& req, Workspace& ws) {
    requests_.fetch_add(1, std::memory_order_relaxed);
    // The fault is drawn before the headers are checked, so an unauthorised batch uses up a step
    // of the plan too.
    RequestFault fault = faults_.Next();
    if (fault.close) {  // unread body bytes make the kernel reset the connection
      aborted_.fetch_add(1, std::memory_order_relaxed);
      return After::kClose;
    }
    int status = 0;
    std::string text;
    if (!Authorised(req, status, text)) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      return Answer(conn, req, status, text);
    }
    // Sent only after the headers pass, so a refused client is not invited to send its body.
    if (req.expect_continue && !conn.WriteContinue().ok()) return After::kClose;

    platform::Status st = ReadBatchBody(conn, ws);
    size_t events = 0;
    // Append adds to the text, so lines of the previous batch would be written again without this.
    ws.lines.clear();
    if (st.ok()) {
      // Without an output the lines are not built; the body is validated and counted all the same.
      auto n =
          sink_->Discards() ? ws.splitter.Count(ws.json) : ws.splitter.Append(ws.json, ws.lines);
      if (n.ok()) events = *n;
      st = n.status();
    }
    if (!st.ok()) {
      if (st.code() != platform::Code::kInvalid) {  // the connection broke
        aborted_.fetch_add(1, std::memory_order_relaxed);
        return After::kClose;
      }
      refused_.fetch_add(1, std::memory_order_relaxed);
      return Answer(conn, req, 400, st.message() + "\n");
    }

    // The stall comes after the body is read and checked but before anything is written. Waiting
    // on stop_cv_ lets Stop end it early; the connection then closes without a reply.
    if (fault.stall.count() > 0) {
      std::unique_lock lock(stop_mu_);
      if (stop_cv_.wait_for(lock, fault.stall, [this] { return stopping_; })) return After::kClose;
    }
    if (PeerGone(conn.fd())) {  // the client gave up (e.g. timed out) while we stalled
      aborted_.fetch_add(1, std::memory_order_relaxed);
      return After::kClose;
    }
    // Answered before the sink is touched, so none of the batch's events are stored and a client
    // that sends it again causes no duplicates. A body that is itself invalid has already got its
    // 400.
    if (fault.status != 200) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      return Reply(conn, req, fault.status, "text/plain", "fault injected\n");
    }
    if (platform::Status w = sink_->Write(ws.lines); !w.ok()) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      return Reply(conn, req, 500, "text/plain", w.message() + "\n");
    }
    // Counted once the sink has taken the lines and before the reply, so a batch whose 200 cannot
    // be delivered still counts as accepted.
    events_.fetch_add(events, std::memory_order_relaxed);
    accepted_.fetch_add(1, std::memory_order_relaxed);
    return Reply(conn, req, 200, "text/plain", "");
  }

  const CollectorOptions options_;
  std::unique_ptr<EventSink> sink_;
  FaultPlan faults_;
  // Owned by this object and closed at the end of Stop, after the threads that depend on it have
  // ended.
  int listen_fd_;
  uint16_t port_;
  std::thread accept_thread_;

  // Guards stopping_. AcceptLoop takes it while holding slots_mu_, so code holding this one must
  // not lock slots_mu_.
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;

  std::mutex slots_mu_;
  std::list<Slot> slots_;

  std::atomic<uint64_t> connections_{0}, requests_{0}, accepted_{0}, refused_{0}, aborted_{0},
      events_{0}, bytes_{0}, json_bytes_{0};
};

// Returns a listening descriptor that the caller must close, and puts the real port in `bound`,
// which matters for port 0, where the kernel chooses. Host names such as "localhost" are refused,
// as inet_pton takes numeric addresses only.
platform::Result<int> Listen(const std::string& host, uint16_t port, uint16_t& bound) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return platform::Status::Invalid("listen address must be an IPv4 address: " + host);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return platform::Status::FromErrno("socket", errno);
  // Lets a restarted collector bind the same port while old connections linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    // close may overwrite errno, so it is saved first.
    int err = errno;
    ::close(fd);
    return platform::Status::FromErrno("listen on " + host + ":" + std::to_string(port), err);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  bound = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

platform::Result<std::unique_ptr<Collector>> Collector::Start(const CollectorOptions& options) {
  // The sink is opened first, so a bad output fails before a port is taken.
  SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<EventSink> sink, EventSink::Open(options.output));
  uint16_t port = 0;
  SKARVEL_ASSIGN_OR_RETURN(int fd, Listen(options.host, options.port, port));
  return std::unique_ptr<Collector>(new CollectorImpl(options, std::move(sink), fd, port));
}

}  // namespace tools::collector
