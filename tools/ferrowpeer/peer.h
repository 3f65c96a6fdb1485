// A pipeline server for tests, the demo and benchmarks: it speaks the server side of the framed
// batch protocol of the "ferrow" output (window, JSON and compressed data frames, acknowledgements
// by sequence number) and can misbehave on purpose at chosen windows: delay its acknowledgements,
// acknowledge in steps, drop the connection (after acknowledging part of the window or none),
// answer with a frame that is not an acknowledgement or with a sequence number past the window.
//
// Windows are counted over all connections, from 1, in the order they are read completely. Every
// event of a complete window is counted as received; it is acknowledged unless the window's fault
// says otherwise. Events received but never acknowledged are the ones a client may rightly send
// again, so received - acknowledged bounds the duplicates a correct client can cause.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/status.h"

namespace tools::ferrowpeer {

enum class Fault {
  kNone,
  kDelay,        // wait `delay` before acknowledging
  kDrop,         // close the connection without acknowledging
  kDropPartial,  // acknowledge the first half, then close
  kBadFrame,     // answer with a frame that is not an acknowledgement
  kBadSequence,  // acknowledge a sequence number past the window
};

// "none", "delay", "drop", "drop-partial", "bad-frame", "bad-sequence".
platform::Result<Fault> ParseFault(std::string_view name);

struct PeerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: a free port
  // Faults by window number (counted from 1 over all connections).
  std::map<uint64_t, Fault> faults;
  // A fault for every `every`-th window as well (0: none).
  uint64_t every = 0;
  Fault every_fault = Fault::kNone;
  std::chrono::milliseconds delay{0};  // for kDelay, and before every acknowledgement
  std::chrono::milliseconds ack_delay{0};
  int ack_steps = 1;            // acknowledgements per window: n/steps, 2n/steps, ..., n
  bool keep_documents = false;  // keep every received document (tests)
};

struct PeerStats {
  uint64_t connections = 0;
  uint64_t windows = 0;
  uint64_t compressed = 0;  // windows whose data frames came in a compressed frame
  uint64_t received = 0;    // events of complete windows
  uint64_t acknowledged = 0;
  uint64_t json_bytes = 0;
  uint64_t protocol_errors = 0;        // connections closed for bytes that were not the protocol
  std::vector<uint32_t> window_sizes;  // n of every window, in order

  std::string ToJson() const;
};

class Peer {
 public:
  static platform::Result<std::unique_ptr<Peer>> Start(PeerOptions options);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  uint16_t port() const { return port_; }
  std::string address() const;
  // Closes the listener and every connection; waits for the connection tasks.
  void Stop();
  // Drops every open connection now (the listener stays).
  void DropConnections();

  PeerStats Stats() const;
  // The documents received so far (with keep_documents), in order of arrival.
  std::vector<std::string> Documents() const;
  // Waits until at least `events` were acknowledged; false on time-out.
  bool AwaitAcknowledged(uint64_t events, std::chrono::milliseconds timeout) const;

 private:
  explicit Peer(PeerOptions options) : options_(std::move(options)) {}
  void AcceptLoop();
  void Serve(int fd);
  Fault FaultFor(uint64_t window) const;

  const PeerOptions options_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  PeerStats stats_;
  std::vector<std::string> documents_;
};

}  // namespace tools::ferrowpeer
