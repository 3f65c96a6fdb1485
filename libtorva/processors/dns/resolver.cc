/*
 * Turns an IP address into a host name by asking the configured DNS servers for its PTR record, in
 * order, until one answers. Resolver::New fixes the server list for the object's life. A lookup
 * builds its query once, borrows a Client with one c-ares channel per server, and runs blocking
 * exchanges on it. The mutable state that lookups share is the idle pool and the statistics map,
 * each behind its own mutex, with neither held during an exchange. Channel i of a client belongs
 * to endpoints_[i].
 */
#include "libtorva/processors/dns/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "libtorva/processors/dns/message.h"

namespace torva::processors::dns {

// One name server as the client library takes it.
struct Resolver::Server {
  std::string text;  // "host:port"
  std::string host;  // the statistics key: the text before the last ":"
  int family = AF_INET;
  unsigned char addr[16] = {};
  int port = 53;
};

namespace {

platform::Status AddrError(std::string_view addr, std::string_view why) {
  return platform::Status::Invalid(fmt::format("address {}: {}", addr, why));
}

// The function-local static runs ares_library_init once per process, even when several threads
// arrive together.
void InitLibrary() {
  static const int rc = ares_library_init(ARES_LIB_INIT_ALL);
  (void)rc;
}

platform::Result<Resolver::Server> ParseServer(const std::string& configured) {
  std::string host, port;
  std::string text = configured;
  platform::Status first = SplitHostPort(text, &host, &port);
  if (!first.ok()) {
    text = configured + ":53";
    if (!SplitHostPort(text, &host, &port).ok()) return first;
  }
  Resolver::Server s;
  s.text = text;
  // Brackets stay in this key but not in `host`: "[::1]:53" gives the key "[::1]" and the host
  // "::1", the form inet_pton takes.
  s.host = text.substr(0, text.rfind(':'));
  int port_number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  // The end check refuses trailing characters: "53x" parses as 53 but stops at the x. An empty
  // port, as in "host:", fails too and does not become 53.
  if (ec != std::errc() || end != port.data() + port.size() || port_number <= 0 ||
      port_number > 65535) {
    return platform::Status::Invalid(fmt::format("invalid port in nameserver {}", configured));
  }
  s.port = port_number;
  if (inet_pton(AF_INET, host.c_str(), s.addr) == 1) {
    s.family = AF_INET;
  } else if (inet_pton(AF_INET6, host.c_str(), s.addr) == 1) {
    s.family = AF_INET6;
  } else {
    // A server given by name is resolved once, here.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || res == nullptr) {
      return platform::Status::Invalid(
          fmt::format("cannot resolve nameserver {}: {}", configured, gai_strerror(rc)));
    }
    s.family = res->ai_family;
    if (res->ai_family == AF_INET) {
      std::memcpy(s.addr, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, 4);
    } else {
      std::memcpy(s.addr, &reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr, 16);
    }
    freeaddrinfo(res);
  }
  return s;
}

std::string StatsName(std::string_view host) {
  std::string name(host);
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

// The outcome of one exchange with one server.
struct Exchange {
  bool done = false;
  int status = ARES_SUCCESS;
  std::string answer;
};

// c-ares calls this from within ares_send or ares_process_fd, on the thread that runs the lookup,
// so Exchange needs no lock. `abuf` belongs to the library and is gone after the return, hence the
// copy.
void OnAnswer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* x = static_cast<Exchange*>(arg);
  x->done = true;
  x->status = status;
  if (status == ARES_SUCCESS && abuf != nullptr && alen > 0) {
    x->answer.assign(reinterpret_cast<const char*>(abuf), static_cast<size_t>(alen));
  }
}

}  // namespace

// Cuts at the last colon: in "[::1]:53" that is index 5, right after the bracket at 4, which gives
// "::1" and "53". The outputs are written only on success, and the port may be empty or no number.
platform::Status SplitHostPort(std::string_view hostport, std::string* host, std::string* port) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return AddrError(hostport, kMissingPort);
  size_t j = 0, k = 0;
  std::string_view h;
  if (!hostport.empty() && hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return AddrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return AddrError(hostport, kMissingPort);
    // The closing bracket must sit right before the last colon. In "[::1]:5:3" an earlier colon
    // follows it, so there are too many; in "[::1]x:53" another character does, so the port counts
    // as missing.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return AddrError(hostport, kTooManyColons);
      return AddrError(hostport, kMissingPort);
    }
    h = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    h = hostport.substr(0, i);
    if (h.find(':') != std::string_view::npos) return AddrError(hostport, kTooManyColons);
  }
  // j and k skip the brackets already matched, so a further one is an error; without brackets the
  // whole text is searched.
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    return AddrError(hostport, "unexpected '[' in address");
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    return AddrError(hostport, "unexpected ']' in address");
  }
  *host = std::string(h);
  *port = std::string(hostport.substr(i + 1));
  return platform::Status::OK();
}

// A file that cannot be opened yields an empty list, the same as one without servers. Words after
// the second are ignored.
std::vector<std::string> ReadResolvConf(const std::string& path) {
  std::vector<std::string> servers;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    if (words >> key >> value && key == "nameserver") servers.push_back(value);
  }
  return servers;
}

// One channel of the client library per server, used by one lookup at a time.
class Resolver::Client {
 public:
  ~Client() {
    for (ares_channel c : channels_) ares_destroy(c);
  }

  static platform::Result<std::unique_ptr<Client>> New(const std::vector<Server>& servers,
                                                       std::chrono::nanoseconds timeout) {
    InitLibrary();
    auto client = std::unique_ptr<Client>(new Client());
    for (const Server& s : servers) {
      ares_options opts{};
      // Every response reaches us, whatever its code; one try with the full time-out.
      opts.flags = ARES_FLAG_NOCHECKRESP | ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
      // The cast drops fractions of a millisecond, so 200 microseconds would become 0; the floor
      // makes it 1.
      opts.timeout = static_cast<int>(std::max<int64_t>(
          1, std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
      opts.tries = 1;
      ares_channel channel = nullptr;
      int rc =
          ares_init_options(&channel, &opts, ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
      if (rc != ARES_SUCCESS) {
        return platform::Status::Error(
            fmt::format("dns: cannot create a client: {}", ares_strerror(rc)));
      }
      // The client owns the channel from here on, so the error return below still destroys it.
      client->channels_.push_back(channel);
      ares_addr_port_node node{};
      node.family = s.family;
      std::memcpy(&node.addr, s.addr, s.family == AF_INET ? 4 : 16);
      node.udp_port = s.port;
      // c-ares repeats a truncated UDP answer over TCP, so both ports are set.
      node.tcp_port = s.port;
      rc = ares_set_servers_ports(channel, &node);
      if (rc != ARES_SUCCESS) {
        return platform::Status::Error(
            fmt::format("dns: cannot use nameserver {}: {}", s.text, ares_strerror(rc)));
      }
    }
    return client;
  }

  // Sends `query` to server `i` and waits for its answer or the time-out.
  platform::Result<std::string> Ask(size_t i, const std::string& query, const Server& server) {
    ares_channel channel = channels_[i];
    // c-ares holds a pointer to this local while the query runs. The loop ends only once OnAnswer
    // has run, so nothing is pending on return and the channel can serve the next lookup.
    Exchange x;
    ares_send(channel, reinterpret_cast<const unsigned char*>(query.data()),
              static_cast<int>(query.size()), OnAnswer, &x);
    while (!x.done) {
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      const int mask = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
      pollfd fds[ARES_GETSOCK_MAXNUM];
      nfds_t n = 0;
      for (int s = 0; s < ARES_GETSOCK_MAXNUM; ++s) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(mask, s)) events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(mask, s)) events |= POLLOUT;
        if (events == 0) continue;
        fds[n++] = pollfd{socks[s], events, 0};
      }
      timeval tv{};
      timeval* wait = ares_timeout(channel, nullptr, &tv);
      // Rounded up, so 1500 microseconds give 2 ms; rounding down would end in a busy loop of zero
      // waits.
      const int ms = wait == nullptr
                         ? 1000
                         : static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
      const int ready = poll(fds, n, ms);
      if (ready <= 0) {
        ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
        continue;
      }
      for (nfds_t f = 0; f < n; ++f) {
        // A refused UDP port shows up as POLLERR, and passing it on as readable lets c-ares read
        // the error. If it were dropped, poll would keep returning at once and neither the error
        // nor the time-out would be processed.
        const bool readable = (fds[f].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        const bool writable = (fds[f].revents & POLLOUT) != 0;
        if (!readable && !writable) continue;
        ares_process_fd(channel, readable ? fds[f].fd : ARES_SOCKET_BAD,
                        writable ? fds[f].fd : ARES_SOCKET_BAD);
      }
    }
    if (x.status != ARES_SUCCESS) {
      return platform::Status(
          x.status == ARES_ETIMEOUT ? platform::Code::kTimeout : platform::Code::kError,
          fmt::format("dns: exchange with nameserver {} failed: {}", server.text,
                      ares_strerror(x.status)));
    }
    return std::move(x.answer);
  }

 private:
  Client() = default;
  std::vector<ares_channel> channels_;
};

platform::Result<std::unique_ptr<Resolver>> Resolver::New(
    std::vector<std::string> servers, std::chrono::nanoseconds timeout,
    std::shared_ptr<monitoring::Registry> metrics, const std::string& resolv_conf) {
  if (servers.empty()) {
    servers = ReadResolvConf(resolv_conf);
    if (servers.empty()) return platform::Status::Invalid("no dns servers configured");
  }
  std::vector<Server> endpoints;
  std::vector<std::string> texts;
  for (const std::string& configured : servers) {
    SKARVEL_ASSIGN_OR_RETURN(Server s, ParseServer(configured));
    texts.push_back(s.text);
    endpoints.push_back(std::move(s));
  }
  if (timeout.count() == 0) timeout = std::chrono::milliseconds(500);
  auto resolver = std::unique_ptr<Resolver>(
      new Resolver(std::move(texts), std::move(endpoints), timeout, std::move(metrics)));
  // A first client now, so that a library failure shows at construction.
  SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<Client> client, resolver->TakeClient());
  resolver->GiveBack(std::move(client));
  return resolver;
}

Resolver::Resolver(std::vector<std::string> servers, std::vector<Server> endpoints,
                   std::chrono::nanoseconds timeout, std::shared_ptr<monitoring::Registry> metrics)
    : servers_(std::move(servers)),
      endpoints_(std::move(endpoints)),
      timeout_(timeout),
      metrics_(std::move(metrics)) {}

// Defined here because destroying idle_ needs the complete Client, which the header only declares.
Resolver::~Resolver() = default;

// The second find is needed because another thread may have added the host between the two locks.
// The reference outlives the lock since std::map keeps elements in place on insertion and nothing
// erases from stats_. Servers on different ports of one host share an entry.
Resolver::ServerStats& Resolver::StatsFor(const std::string& host) {
  {
    std::shared_lock lock(stats_mu_);
    auto it = stats_.find(host);
    if (it != stats_.end()) return it->second;
  }
  std::unique_lock lock(stats_mu_);
  auto it = stats_.find(host);
  if (it != stats_.end()) return it->second;
  ServerStats s;
  auto reg = metrics_->NewRegistry(StatsName(host), monitoring::kDoNotReport);
  s.success = monitoring::NewUint(reg.get(), "success");
  s.failure = monitoring::NewUint(reg.get(), "failure");
  s.rtt = monitoring::NewHistogram(reg.get(), "response.ptr", 1028);
  return stats_.emplace(host, std::move(s)).first->second;
}

// A new client is built outside the lock, so other lookups need not wait for it. The pool grows to
// the highest number of simultaneous lookups and does not shrink.
platform::Result<std::unique_ptr<Resolver::Client>> Resolver::TakeClient() {
  {
    std::lock_guard lock(pool_mu_);
    if (!idle_.empty()) {
      std::unique_ptr<Client> c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
  }
  return Client::New(endpoints_, timeout_);
}

void Resolver::GiveBack(std::unique_ptr<Client> client) {
  std::lock_guard lock(pool_mu_);
  idle_.push_back(std::move(client));
}

// An invalid address returns before a client is taken or a counter touched. New refuses an empty
// server list, so the loop runs at least once and `last` holds a real failure when it ends. A
// client is reused after failed exchanges too, as Ask leaves nothing pending.
platform::Result<Ptr> Resolver::LookupPtr(std::string_view address) {
  SKARVEL_ASSIGN_OR_RETURN(std::string name, ReverseName(address));
  SKARVEL_ASSIGN_OR_RETURN(std::string query, PtrQuery(name, 0));
  SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<Client> client, TakeClient());
  platform::Status last;
  for (size_t i = 0; i < endpoints_.size(); ++i) {
    const Server& server = endpoints_[i];
    ServerStats& stats = StatsFor(server.host);
    const auto start = std::chrono::steady_clock::now();
    platform::Result<std::string> answer = client->Ask(i, query, server);
    if (!answer.ok()) {
      stats.failure->Inc();
      last = answer.status();
      continue;
    }
    stats.success->Inc();
    stats.rtt->Update(std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count());
    // Done before parsing, so that the early returns below do not lose the client to the pool.
    GiveBack(std::move(client));
    SKARVEL_ASSIGN_OR_RETURN(PtrResponse response, ParsePtrResponse(*answer));
    if (response.rcode != 0) {
      std::string_view mnemonic = RcodeName(response.rcode);
      return platform::Status::NotFound(
          mnemonic.empty() ? fmt::format("dns: nameserver {} returned response code {}",
                                         server.text, response.rcode)
                           : fmt::format("dns: nameserver {} returned {}", server.text, mnemonic));
    }
    if (!response.has_ptr) {
      return platform::Status::NotFound("dns: no PTR record was found in the response");
    }
    return Ptr{std::move(response.host), response.ttl};
  }
  GiveBack(std::move(client));
  return last;
}

}  // namespace torva::processors::dns
