// Reverse lookups (PTR) over UDP against a list of name servers, tried in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libtorva/monitoring/histogram.h"
#include "libtorva/monitoring/metrics.h"
#include "libtorva/monitoring/registry.h"
#include "platform/status.h"

namespace torva::processors::dns {

// The answer of a reverse lookup: the host name and its time to live in seconds.
struct Ptr {
  std::string host;
  uint32_t ttl = 0;
};

// Looks up the host name of an address text.
class PtrResolver {
 public:
  virtual ~PtrResolver() = default;
  virtual platform::Result<Ptr> LookupPtr(std::string_view address) = 0;
};

// Splits "host:port" or "[v6]:port" like the usual network address syntax. Errors read
// "address <text>: missing port in address", "... too many colons in address", and so on.
platform::Status SplitHostPort(std::string_view hostport, std::string* host, std::string* port);

// The name servers of the system resolver file's "nameserver" lines, as they are written.
std::vector<std::string> ReadResolvConf(const std::string& path = "/etc/resolv.conf");

// Asks each name server in turn: one query per server, with `timeout` for its answer. A server
// that does not answer counts `failure` and the next one is asked; the first that answers counts
// `success` and its round-trip time, and its answer (or its response code's error) is the result.
//
// Statistics live below `metrics`: per server host (the text before the last ":", with "." made
// "_") `success`, `failure` and the histogram `response.ptr` of round-trip times in nanoseconds.
// Safe for concurrent lookups: each runs on a client of its own, taken from an idle pool.
class Resolver final : public PtrResolver {
 public:
  // `servers` as "host" or "host:port" (port 53 when absent); empty reads the system resolver
  // file. Fails with "no dns servers configured" when there is none, and with the splitting error
  // of a server that is no address.
  static platform::Result<std::unique_ptr<Resolver>> New(
      std::vector<std::string> servers, std::chrono::nanoseconds timeout,
      std::shared_ptr<monitoring::Registry> metrics,
      const std::string& resolv_conf = "/etc/resolv.conf");
  ~Resolver() override;

  platform::Result<Ptr> LookupPtr(std::string_view address) override;

  // "host:port" of every server, in the order they are asked.
  const std::vector<std::string>& servers() const { return servers_; }
  std::chrono::nanoseconds timeout() const { return timeout_; }

  // One name server, parsed (defined with the implementation).
  struct Server;

 private:
  struct ServerStats {
    std::shared_ptr<monitoring::Uint> success;
    std::shared_ptr<monitoring::Uint> failure;
    std::shared_ptr<monitoring::Histogram> rtt;
  };
  class Client;

  Resolver(std::vector<std::string> servers, std::vector<Server> endpoints,
           std::chrono::nanoseconds timeout, std::shared_ptr<monitoring::Registry> metrics);
  ServerStats& StatsFor(const std::string& server);
  platform::Result<std::unique_ptr<Client>> TakeClient();
  void GiveBack(std::unique_ptr<Client> client);

  const std::vector<std::string> servers_;
  const std::vector<Server> endpoints_;
  const std::chrono::nanoseconds timeout_;
  const std::shared_ptr<monitoring::Registry> metrics_;

  std::shared_mutex stats_mu_;
  std::map<std::string, ServerStats, std::less<>> stats_;

  std::mutex pool_mu_;
  std::vector<std::unique_ptr<Client>> idle_;
};

}  // namespace torva::processors::dns
