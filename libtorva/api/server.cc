/*
 * Runs a small HTTP server with blocking sockets, one thread for accepting and one for each
 * connection. New opens the listener, Start launches the accept loop, and each accepted socket is
 * handed to a thread that authorizes the peer, reads the head, routes the request, answers and
 * closes. Closing the listener makes Accept fail, which is how Stop and the destructor end the
 * loop. Connection threads are kept in conns_ under conns_mu_ and are joined by a later accept or
 * by the destructor.
 */
#include "libtorva/api/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

namespace torva::api {
namespace {

// How long a peer may take to send its request head or to take the answer.
constexpr int kIoTimeoutSeconds = 10;
// After answering, how much of a request body is read and dropped (so the close does not reset
// the connection before the peer has read the answer), and for how long.
constexpr size_t kMaxDrain = 1 << 20;
constexpr int kDrainMillis = 1000;

// A recv or send that runs past the limit fails with EAGAIN, which ReadHead and SendAll treat like
// a peer that has gone.
void SetTimeouts(int fd) {
  timeval tv{};
  tv.tv_sec = kIoTimeoutSeconds;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// One send may take only part of the data, so the sent prefix is cut off and the rest retried: of
// 10000 bytes with 4096 taken, 5904 remain. MSG_NOSIGNAL turns a closed peer into an error return;
// without it SIGPIPE could end the whole process.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the request head is complete. Returns false when the peer went away or was too
// slow; sets *too_large when the head exceeds the limit.
bool ReadHead(int fd, std::string* data, size_t* head_end, bool* too_large) {
  char buf[4096];
  // The whole buffer is searched again after each read, since the end of the head may be split
  // across two reads.
  while (true) {
    *head_end = FindHeadEnd(*data);
    if (*head_end != std::string_view::npos) return true;
    // Tested before the next read, so the buffer passes the limit by at most one read of 4096
    // bytes.
    if (data->size() > kMaxRequestHead) {
      *too_large = true;
      // Returns true although the head is incomplete, so that the caller still sends an answer.
      return true;
    }
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data->append(buf, static_cast<size_t>(n));
  }
}

void DrainAndClose(int fd) {
  // Ends the sending side only: the peer sees the end of the answer while its remaining bytes can
  // still be read.
  shutdown(fd, SHUT_WR);
  char buf[4096];
  size_t total = 0;
  while (total < kMaxDrain) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in poll limits each pause to one second; recv alone would wait for the longer socket
    // timeout. Reads of 4096 bytes reach kMaxDrain after 256 full rounds.
    if (poll(&p, 1, kDrainMillis) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  close(fd);
}

Response PlainError(int status) {
  Response r;
  r.status = status;
  r.SetHeader("Content-Type", "text/plain; charset=utf-8");
  r.body = std::to_string(status) + " " + std::string(StatusText(status));
  return r;
}

}  // namespace

Server::Server(logp::Logger logger, Router router, Settings settings,
               std::unique_ptr<Listener> listener)
    : logger_(std::move(logger)),
      router_(std::move(router)),
      settings_(std::move(settings)),
      listener_(std::move(listener)) {}

platform::Result<std::unique_ptr<Server>> Server::New(const logp::Logger* logger, Router router,
                                                      const cfg::Config& config) {
  logp::Logger log = (logger != nullptr ? *logger : logp::Logger()).Named("api");
  Settings settings;
  if (!config.IsNil()) SKARVEL_RETURN_IF_ERROR(config.Unpack(&settings));
  SKARVEL_ASSIGN_OR_RETURN(ListenTarget target, ResolveListenTarget(settings));
  // The address is bound here and not in Start, so a port already in use is reported to the caller
  // of New.
  SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<Listener> listener, Listener::Open(target, log));
  return std::unique_ptr<Server>(
      new Server(std::move(log), std::move(router), std::move(settings), std::move(listener)));
}

Server::~Server() {
  // Skipped after Stop, which has already joined the thread. Close must come before join, because
  // the loop leaves Accept only once the listener is closed.
  if (serving_.joinable()) {
    (void)listener_->Close();
    serving_.join();
  }
  listener_->Release();
  // Runs last, when the accept loop can no longer add connections. Waiting here, in the destructor
  // body, keeps router_, logger_ and listener_ alive for the requests still using them.
  ReapConnections(true);
}

void Server::Start() {
  logger_.Infof("Starting stats endpoint");
  // Assigning to a jthread that is still running joins it first, so a second Start would block
  // until the listener closes.
  serving_ = std::jthread([this] { Serve(); });
}

platform::Status Server::Stop() {
  platform::Status st = listener_->Close();
  // The loop must have left Accept before the listener is released. Connection threads are not
  // waited for, so an idle client cannot delay Stop.
  if (serving_.joinable()) serving_.join();
  listener_->Release();
  return st;
}

void Server::Serve() {
  logger_.Infof("Metrics endpoint listening on: {} (configured: {})", listener_->addr(),
                settings_.host);
  platform::Status reason;
  while (true) {
    platform::Result<int> conn = listener_->Accept();
    if (!conn.ok()) {
      reason = conn.status();
      break;
    }
    // Finished threads are collected only when another connection arrives, so the last ones stay
    // in conns_ until then or until destruction.
    ReapConnections(false);
    // Shared between the thread and its list entry, because the thread may set the flag before the
    // entry has been added.
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      std::lock_guard lock(conns_mu_);
      conns_.push_back(Connection{std::jthread([this, fd = *conn, done] {
                                    ServeConnection(fd);
                                    done->store(true);
                                  }),
                                  done});
    } catch (const std::system_error& e) {
      // No thread for this request: drop the connection and keep serving the others.
      logger_.Errorf("Stats endpoint cannot serve a connection: {}", e.what());
      // The thread owns the socket once it runs; when it could not start, the socket is closed
      // here.
      close(*conn);
    }
  }
  logger_.Infof("Stats endpoint ({}) finished: {}", listener_->addr(), reason.message());
}

void Server::ReapConnections(bool all) {
  std::list<Connection> finished;
  {
    std::lock_guard lock(conns_mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      // Taken before the splice, which moves the node into the other list; afterwards the iterator
      // would walk on through finished.
      auto next = std::next(it);
      if (all || it->done->load()) finished.splice(finished.end(), conns_, it);
      it = next;
    }
  }
  // Joined outside the lock: the destructor of each jthread waits for its request.
}

// Owns fd and closes it on every return path.
void Server::ServeConnection(int fd) {
  // Checked before a byte is read; a refused peer gets a closed connection and no HTTP answer.
  platform::Status allowed = listener_->Authorize(fd);
  if (!allowed.ok()) {
    logger_.Warnf("Refused a connection to the stats endpoint: {}", allowed.message());
    close(fd);
    return;
  }
  SetTimeouts(fd);
  std::string data;
  size_t head_end = 0;
  bool too_large = false;
  if (!ReadHead(fd, &data, &head_end, &too_large)) {
    close(fd);
    return;
  }
  Response response;
  bool head_only = false;
  if (too_large) {
    response = PlainError(431);
  } else {
    platform::Result<Request> request =
        ParseRequestHead(std::string_view(data).substr(0, head_end));
    if (!request.ok()) {
      response = PlainError(400);
    } else {
      head_only = request->method == "HEAD";
      try {
        // An exception leaving the thread function would end the process. The answer is replaced
        // as a whole, so headers set before the throw do not leak into the 500.
        router_.Serve(*request, response);
      } catch (const std::exception& e) {
        logger_.Errorf("Stats endpoint request for {} failed: {}", request->path, e.what());
        response = PlainError(500);
      }
    }
  }
  // The result is ignored, since the connection is drained and closed either way.
  SendAll(fd, SerializeResponse(response, head_only));
  DrainAndClose(fd);
}

platform::Result<std::unique_ptr<Server>> NewWithDefaultRoutes(const logp::Logger* logger,
                                                               const cfg::Config& config,
                                                               const NamespaceLookup& lookup) {
  return Server::New(logger, DefaultRoutes(lookup), config);
}

}  // namespace torva::api
