// Where the stats endpoint listens, and the listening socket itself.
//
// `host` is read in this order: a pipe name ("npipe:///name" or "\\.\pipe\name") becomes a Unix
// domain socket at `name` (mode 0600; peers are checked with SO_PEERCRED against one user); a
// plain host name or address listens on TCP at host:port; an http URL listens on TCP at the URL's
// host and port; every other form is refused.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "libtorva/api/config.h"
#include "libtorva/logp/logger.h"
#include "platform/status.h"

namespace torva::api {

inline constexpr std::string_view kNpipeScheme = "npipe:///";
inline constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

// The parts of `host` read as a URL that decide where to listen.
struct HostURL {
  std::string scheme;  // lower-cased; empty when absent
  bool has_authority = false;
  std::string authority;  // host and optional port, as written ("[::1]:80")
};
// Reads `raw` as an RFC 3986 URI reference. Errors read "parse \"<raw>\": <reason>".
platform::Result<HostURL> ParseHostURL(std::string_view raw);

struct ListenTarget {
  enum class Kind { kTcp, kUnix };
  Kind kind = Kind::kTcp;
  // "host:port" for TCP; the socket file path for a Unix socket.
  std::string address;
  // Unix socket only: the single user allowed to connect; empty for the agent's own user.
  std::string user;
  // Unix socket only: a security descriptor was configured (it cannot be applied here).
  bool has_security_descriptor = false;
};
// Applies the host rules to the settings without touching the system.
platform::Result<ListenTarget> ResolveListenTarget(const Settings& settings);

// An open listening socket. Accept may run on one thread while Close is called from another.
class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Opens the socket for `target`. The user named in a Unix target is looked up now; a
  // security descriptor is reported to `logger` as not applied.
  static platform::Result<std::unique_ptr<Listener>> Open(const ListenTarget& target,
                                                          const logp::Logger& logger);

  // "tcp" or "unix".
  const std::string& network() const { return network_; }
  // The bound address ("127.0.0.1:5066", "[::1]:5066", or the socket path).
  const std::string& addr() const { return addr_; }

  // Waits for the next connection and returns its descriptor (the caller closes it). After Close,
  // and for a Close during the wait, fails with "accept <network> <addr>: use of closed network
  // connection" (code kCancelled).
  platform::Result<int> Accept();

  // Whether the peer of an accepted connection may be served: for a Unix socket its user must be
  // the allowed one; TCP peers always pass.
  platform::Status Authorize(int conn_fd) const;

  // Stops accepting and wakes a waiting Accept. A second Close fails.
  platform::Status Close();
  // Releases the socket (and removes the socket file). Call after Accept has returned for good;
  // also done by the destructor.
  void Release();

 private:
  Listener() = default;
  platform::Status ClosedError() const;

  std::string network_;
  std::string addr_;
  int fd_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::atomic<bool> closed_{false};
  std::mutex release_mu_;
  // Unix socket: the path we created (removed on release) and its identity.
  std::string unix_path_;
  dev_t unix_dev_ = 0;
  ino_t unix_ino_ = 0;
  std::optional<uid_t> allowed_uid_;
};

}  // namespace torva::api
