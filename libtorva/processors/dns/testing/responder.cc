/*
 * Serves DNS answers on a loopback UDP socket from a background thread that runs from constructor
 * to destructor. For each datagram, Serve reads the question, picks the answer stored for that
 * name or the fallback, and assembles the reply. The tables and per-name counts are guarded by
 * mu_, as tests may use them while the thread runs; the total is atomic.
 */
#include "libtorva/processors/dns/testing/responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace torva::processors::dns::testing {
namespace {

// High byte first, the order DNS uses: 0xc00c goes out as c0 0c.
void Put16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v & 0xff));
}

void Put32(std::string* out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v & 0xffff));
}

// The labels of `name` in wire form, ending with the root label.
std::string EncodeName(std::string_view name) {
  // "localhost." becomes the byte 9, the nine letters and a zero byte. The trailing dot leaves an
  // empty rest, which ends the loop without a second root label.
  std::string out;
  while (!name.empty()) {
    size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    out.push_back(static_cast<char>(label.size()));
    out.append(label);
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  out.push_back('\0');
  return out;
}

// The query name (uncompressed, as queries carry it) and the end of the question; false when the
// message is no query this server understands.
bool ReadQuestion(std::string_view msg, std::string* qname, size_t* end) {
  if (msg.size() < 12) return false;
  size_t pos = 12;
  qname->clear();
  while (pos < msg.size()) {
    const size_t len = static_cast<unsigned char>(msg[pos]);
    ++pos;
    if (len == 0) break;
    // Compression pointers have a length byte of at least 0xc0 and are refused here.
    if (len > 63 || pos + len > msg.size()) return false;
    if (!qname->empty()) qname->push_back('.');
    qname->append(msg.substr(pos, len));
    pos += len;
  }
  pos += 4;  // type and class
  // For "1.0.0.127.in-addr.arpa" the name takes 24 bytes, so the question ends at 12 + 24 + 4 =
  // 40. A name cut off before its zero byte fails here.
  if (pos > msg.size()) return false;
  *end = pos;
  return true;
}

}  // namespace

DnsResponder::DnsResponder(Answer fallback) : fallback_(std::move(fallback)) {
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  // sin_port stays 0, so the kernel picks a free port, which getsockname reads back below.
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) std::abort();
  socklen_t len = sizeof(sa);
  getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  wake_fd_ = eventfd(0, 0);
  thread_ = std::thread([this] { Serve(); });
}

DnsResponder::~DnsResponder() {
  // Serve waits in poll without a time-out, so it takes the write to wake_fd_ to make it look at
  // the flag. The join must precede the closes, as the thread uses both descriptors until it ends.
  stop_ = true;
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof(one));
  thread_.join();
  close(fd_);
  close(wake_fd_);
}

std::string DnsResponder::address() const { return "127.0.0.1:" + std::to_string(port_); }

void DnsResponder::Set(const std::string& qname, Answer answer) {
  std::lock_guard lock(mu_);
  answers_[qname] = std::move(answer);
}

int DnsResponder::queries(const std::string& qname) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(qname);
  return it == counts_.end() ? 0 : it->second;
}

void DnsResponder::Serve() {
  std::vector<char> buf(4096);
  while (!stop_) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) <= 0 || (fds[1].revents & POLLIN) != 0) continue;
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof(peer);
    ssize_t n =
        recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &peer_len);
    if (n <= 0) continue;
    std::string_view msg(buf.data(), static_cast<size_t>(n));
    std::string qname;
    size_t question_end = 0;
    if (!ReadQuestion(msg, &qname, &question_end)) continue;
    Answer answer;
    {
      std::lock_guard lock(mu_);
      ++counts_[qname];
      auto it = answers_.find(qname);
      answer = it == answers_.end() ? fallback_ : it->second;
    }
    // Counted before a reply is sent, so a client that has its answer finds its query in the
    // total; silent answers count too.
    ++total_;
    if (answer.kind == Answer::Kind::kSilent) continue;
    std::string reply(msg.substr(0, 2));  // the id
    const bool rd = (static_cast<unsigned char>(msg[2]) & 0x01) != 0;
    reply.push_back(static_cast<char>(0x80 | (rd ? 0x01 : 0)));  // QR, recursion desired
    const int rcode = answer.kind == Answer::Kind::kRcode ? answer.rcode : 0;
    reply.push_back(static_cast<char>(0x80 | (rcode & 0x0f)));  // RA, response code
    Put16(&reply, 1);
    Put16(&reply, answer.kind == Answer::Kind::kPtr ? 1 : 0);
    Put16(&reply, 0);
    Put16(&reply, 0);
    // Stops at question_end, so records that follow the question in the query are not echoed.
    reply.append(msg.substr(12, question_end - 12));
    if (answer.kind == Answer::Kind::kPtr) {
      // The two top bits mark a pointer and the rest is the offset 12, where the question starts
      // behind the header.
      Put16(&reply, 0xc00c);  // the question's name
      Put16(&reply, 12);      // PTR
      Put16(&reply, 1);       // IN
      Put32(&reply, answer.ttl);
      const std::string rdata = EncodeName(answer.host);
      Put16(&reply, static_cast<uint16_t>(rdata.size()));
      reply += rdata;
    }
    sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), peer_len);
  }
}

}  // namespace torva::processors::dns::testing
