/*
 * Runs a TCP server that receives windows of documents in a framed protocol and acknowledges them,
 * or misbehaves on purpose. Start opens the listening socket and a thread for AcceptLoop, which
 * gives each connection its own thread running Serve. Serve reads a window, records it, asks
 * FaultFor how to answer, and then acknowledges it or ends the connection. The counters, stored
 * documents, open sockets and worker threads are shared under mu_, and cv_ wakes AwaitAcknowledged
 * when the acknowledged count grows. Stop ends accepting first, then shuts the connections down
 * and joins their threads.
 */
#include "tools/ferrowpeer/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>

namespace tools::ferrowpeer {

using platform::Status;

namespace {

// Reads a big-endian number: bytes 0, 0, 1, 2 give 258. The unsigned view keeps bytes of 0x80 and
// above from being sign-extended.
uint32_t Get32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}

std::string Frame(char type, uint32_t v) {
  const char b[6] = {'2',
                     type,
                     static_cast<char>(v >> 24),
                     static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  // The length is passed explicitly because the number's bytes may be zero, which would end a C
  // string.
  return std::string(b, 6);
}

// Blocking reads and writes on one connection; false once the connection is gone.
struct Stream {
  int fd;
  // Returns true only when all n bytes have arrived; end of stream part way through counts as
  // failure.
  bool ReadFull(char* buf, size_t n) {
    while (n > 0) {
      ssize_t got = ::recv(fd, buf, n, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      buf += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  bool WriteAll(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
};

bool Inflate(const std::string& in, std::string* out) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  out->clear();
  int rc = Z_OK;
  while (rc == Z_OK) {
    const size_t at = out->size();
    // Output space is added in steps of four times the input but at least 64 KiB, so 100 bytes of
    // input start with 65536.
    out->resize(at + std::max<size_t>(in.size() * 4, 65536));
    z.next_out = reinterpret_cast<Bytef*>(out->data() + at);
    z.avail_out = static_cast<uInt>(out->size() - at);
    rc = inflate(&z, Z_NO_FLUSH);
    // Cuts off the unused space, so the next round appends right after the last byte written.
    out->resize(out->size() - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  // Only a complete zlib stream succeeds; truncated input runs out before Z_STREAM_END and fails.
  return rc == Z_STREAM_END;
}

}  // namespace

platform::Result<Fault> ParseFault(std::string_view name) {
  if (name == "none") return Fault::kNone;
  if (name == "delay") return Fault::kDelay;
  if (name == "drop") return Fault::kDrop;
  if (name == "drop-partial") return Fault::kDropPartial;
  if (name == "bad-frame") return Fault::kBadFrame;
  if (name == "bad-sequence") return Fault::kBadSequence;
  return Status::Invalid("unknown fault '" + std::string(name) +
                         "' (none, delay, drop, drop-partial, bad-frame, bad-sequence)");
}

std::string PeerStats::ToJson() const {
  return "{\"connections\":" + std::to_string(connections) +
         ",\"windows\":" + std::to_string(windows) +
         ",\"compressed\":" + std::to_string(compressed) +
         ",\"received\":" + std::to_string(received) +
         ",\"acknowledged\":" + std::to_string(acknowledged) +
         ",\"json_bytes\":" + std::to_string(json_bytes) +
         ",\"protocol_errors\":" + std::to_string(protocol_errors) + "}";
}

platform::Result<std::unique_ptr<Peer>> Peer::Start(PeerOptions options) {
  std::unique_ptr<Peer> peer(new Peer(std::move(options)));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Status::FromErrno("socket", errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(peer->options_.port);
  if (inet_pton(AF_INET, peer->options_.host.c_str(), &a.sin_addr) != 1) {
    ::close(fd);
    return Status::Invalid("not an IPv4 address: " + peer->options_.host);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 128) != 0) {
    // Saved because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Status::FromErrno("listen on " + peer->options_.host, err);
  }
  // Reads the bound address back, since port 0 lets the system choose the port.
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  peer->listen_fd_ = fd;
  peer->port_ = ntohs(a.sin_port);
  // Started last, because the thread uses listen_fd_ as soon as it runs.
  peer->acceptor_ = std::thread([p = peer.get()] { p->AcceptLoop(); });
  return peer;
}

Peer::~Peer() { Stop(); }

std::string Peer::address() const { return options_.host + ":" + std::to_string(port_); }

void Peer::AcceptLoop() {
  while (!stopping_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stopping_ even when no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    if (stopping_.load()) {
      ::close(fd);
      break;
    }
    ++stats_.connections;
    // Registered under the lock before the worker starts, so Serve finds its descriptor in the
    // list when it cleans up.
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

// A fault set for an exact window beats the periodic one. With every = 3 the periodic fault hits
// windows 3, 6, 9 and so on.
Fault Peer::FaultFor(uint64_t window) const {
  if (auto it = options_.faults.find(window); it != options_.faults.end()) return it->second;
  if (options_.every > 0 && window % options_.every == 0) return options_.every_fault;
  return Fault::kNone;
}

void Peer::Serve(int fd) {
  Stream s{fd};
  std::string blob, plain, doc;
  for (;;) {
    char head[6];
    if (!s.ReadFull(head, 6)) break;
    if (head[0] != '2' || head[1] != 'W') {
      std::lock_guard lock(mu_);
      ++stats_.protocol_errors;
      break;
    }
    const uint32_t n = Get32(head + 2);
    std::vector<std::string> docs;
    uint64_t bytes = 0;
    bool compressed = false, ok = true;
    // Data frames, from the socket or from a decompressed block.
    auto take_frames = [&](const char* p, size_t len) {
      size_t off = 0;
      // A data frame is '2', 'J', four bytes that are skipped, a four-byte length and the
      // document, hence the 10-byte header.
      while (off + 10 <= len && p[off] == '2' && p[off + 1] == 'J') {
        const uint32_t dlen = Get32(p + off + 6);
        if (off + 10 + dlen > len) return false;
        docs.emplace_back(p + off + 10, dlen);
        bytes += dlen;
        off += 10 + dlen;
      }
      // The block must end exactly at a frame boundary; leftover bytes make the window fail.
      return off == len;
    };
    // A window may mix plain frames and compressed blocks, and one block can add several
    // documents.
    while (ok && docs.size() < n) {
      char type[2];
      if (!s.ReadFull(type, 2)) {
        ok = false;
        break;
      }
      if (type[0] == '2' && type[1] == 'C') {
        char l[4];
        if (!s.ReadFull(l, 4)) {
          ok = false;
          break;
        }
        blob.resize(Get32(l));
        ok = s.ReadFull(blob.data(), blob.size()) && Inflate(blob, &plain) &&
             take_frames(plain.data(), plain.size());
        compressed = true;
      } else if (type[0] == '2' && type[1] == 'J') {
        char h[8];
        if (!s.ReadFull(h, 8)) {
          ok = false;
          break;
        }
        doc.resize(Get32(h + 4));
        ok = s.ReadFull(doc.data(), doc.size());
        bytes += doc.size();
        if (ok) docs.push_back(doc);
      } else {
        ok = false;
      }
    }
    if (!ok || docs.size() != n) {
      std::lock_guard lock(mu_);
      if (!ok) ++stats_.protocol_errors;
      break;
    }
    uint64_t window;
    {
      std::lock_guard lock(mu_);
      // The number runs across all connections, starting at 1, so a fault for window 3 hits the
      // third complete window whichever client sent it.
      window = ++stats_.windows;
      stats_.compressed += compressed ? 1 : 0;
      stats_.received += n;
      stats_.json_bytes += bytes;
      stats_.window_sizes.push_back(n);
      if (options_.keep_documents) {
        for (std::string& d : docs) documents_.push_back(std::move(d));
      }
    }
    const Fault fault = FaultFor(window);
    // Sleeps without holding mu_, so other connections go on. Stop has to wait for a sleep in
    // progress when it joins this thread.
    if (options_.ack_delay.count() > 0) std::this_thread::sleep_for(options_.ack_delay);
    if (fault == Fault::kDelay) std::this_thread::sleep_for(options_.delay);
    // Adds to the total under mu_, the lock AwaitAcknowledged checks it with, so a waiter cannot
    // miss the change. Called only after the frame was sent.
    auto acked = [&](uint64_t k) {
      {
        std::lock_guard lock(mu_);
        stats_.acknowledged += k;
      }
      cv_.notify_all();
    };
    if (fault == Fault::kDrop) break;
    if (fault == Fault::kDropPartial) {
      // Half is rounded down: a window of 5 gets 2 acknowledged, a window of 1 nothing.
      if (n / 2 > 0 && s.WriteAll(Frame('A', n / 2))) acked(n / 2);
      break;
    }
    if (fault == Fault::kBadFrame) {
      (void)s.WriteAll(Frame('X', n));
      break;
    }
    if (fault == Fault::kBadSequence) {
      if (s.WriteAll(Frame('A', n + 1))) acked(n);
      break;
    }
    const int steps = std::max(1, options_.ack_steps);
    uint32_t last = 0;
    bool sent = true;
    for (int i = 1; i <= steps && sent; ++i) {
      // Sequence numbers are cumulative and the last step yields n. For n = 10 and 3 steps they
      // are 3, 6 and 10; for n = 2 and 4 steps they are 0, 1, 1 and 2, where the 0 and the repeat
      // are skipped. The 64-bit product avoids overflow.
      const uint32_t seq = static_cast<uint32_t>(uint64_t{n} * i / steps);
      if (seq == last) continue;
      sent = s.WriteAll(Frame('A', seq));
      if (sent) acked(seq - last);
      last = seq;
    }
    if (!sent) break;
  }
  // Removal and close share one critical section, so DropConnections and Stop cannot shut down a
  // descriptor number that has since been reused.
  std::lock_guard lock(mu_);
  if (auto it = std::find(open_fds_.begin(), open_fds_.end(), fd); it != open_fds_.end()) {
    open_fds_.erase(it);
    ::close(fd);
  }
}

void Peer::DropConnections() {
  std::lock_guard lock(mu_);
  // shutdown only wakes the blocked workers; each one closes its own socket at the end of Serve.
  for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
}

void Peer::Stop() {
  // Only the first call does the work, so the destructor may follow an explicit Stop.
  if (stopping_.exchange(true)) return;
  // Joined before the workers are collected, so no new one can appear afterwards.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // Moved out so that the joins run without mu_, which each worker needs to finish; joining
    // under the lock would deadlock.
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
  ::close(listen_fd_);
}

PeerStats Peer::Stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

std::vector<std::string> Peer::Documents() const {
  std::lock_guard lock(mu_);
  return documents_;
}

// Counts acknowledged documents in total since the start, over all connections. Returns false if
// the total is still below events when the timeout ends.
bool Peer::AwaitAcknowledged(uint64_t events, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return stats_.acknowledged >= events; });
}

}  // namespace tools::ferrowpeer
