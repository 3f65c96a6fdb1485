// A small DNS server on 127.0.0.1 for tests: it answers PTR queries from a table of names, or
// answers with a response code, or stays silent, and counts the queries it received.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace torva::processors::dns::testing {

class DnsResponder {
 public:
  struct Answer {
    enum class Kind { kPtr, kRcode, kSilent, kNoPtr };
    Kind kind = Kind::kSilent;
    std::string host;  // kPtr: the name in the record (written with a trailing dot)
    uint32_t ttl = 0;
    int rcode = 0;  // kRcode
  };
  static Answer Ptr(std::string host, uint32_t ttl) {
    return Answer{Answer::Kind::kPtr, std::move(host), ttl, 0};
  }
  static Answer Rcode(int rcode) { return Answer{Answer::Kind::kRcode, "", 0, rcode}; }
  static Answer Silent() { return Answer{}; }
  // An empty answer section with response code 0.
  static Answer NoPtr() { return Answer{Answer::Kind::kNoPtr, "", 0, 0}; }

  // Binds a UDP socket on 127.0.0.1 at a free port and starts answering. Every name is answered
  // with `fallback` unless Set says otherwise.
  explicit DnsResponder(Answer fallback = Silent());
  ~DnsResponder();
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  // The answer for the query name `qname` ("1.0.0.127.in-addr.arpa", no trailing dot).
  void Set(const std::string& qname, Answer answer);
  int port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string address() const;
  // Queries received, in all and for one name.
  int queries() const { return total_.load(); }
  int queries(const std::string& qname) const;

 private:
  void Serve();

  int fd_ = -1;
  int wake_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  Answer fallback_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> counts_;
  std::atomic<int> total_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace torva::processors::dns::testing
