/*
 * Converts between addresses, names and DNS messages, without any network access or state.
 * ReverseName turns an address into the name to ask for, PtrQuery encodes that name as a query,
 * and ParsePtrResponse walks the reply up to its first PTR record. c-ares handles the encoding of
 * names; the fixed-size parts of a reply are read here, with a bounds check before each read.
 */
#include "libtorva/processors/dns/message.h"

#include <ares.h>
#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>

namespace torva::processors::dns {
namespace {

constexpr int kTypePtr = 12;
constexpr int kClassIn = 1;
// Id, flags and four record counts, two bytes each.
constexpr size_t kHeaderSize = 12;

platform::Status Malformed() { return platform::Status::Invalid("dns: malformed response"); }

// DNS numbers are big-endian: the bytes 0x0e 0x10 read as 3600. Read32 widens each byte before
// shifting, since a top byte of 0x80 or more would not fit a signed int after a shift by 24.
uint16_t Read16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Read32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

// Expands the name at `at` (following compression pointers within the message); `*length` is its
// length where it is written.
platform::Result<std::string> ExpandName(const unsigned char* at, const unsigned char* msg,
                                         size_t size, long* length) {
  char* name = nullptr;
  if (ares_expand_name(at, msg, static_cast<int>(size), &name, length) != ARES_SUCCESS) {
    return Malformed();
  }
  std::string out(name);
  // c-ares allocated the name, so it is released with its own function once copied.
  ares_free_string(name);
  return out;
}

}  // namespace

platform::Result<std::string> ReverseName(std::string_view address) {
  // inet_pton needs a terminating zero, which a string_view does not promise.
  const std::string text(address);
  unsigned char bytes[16];
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) {
    return fmt::format("{}.{}.{}.{}.in-addr.arpa", bytes[3], bytes[2], bytes[1], bytes[0]);
  }
  if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
    // An IPv4 address written in its IPv6-mapped form is looked up as the IPv4 address.
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(bytes, kMapped, sizeof(kMapped)) == 0) {
      return fmt::format("{}.{}.{}.{}.in-addr.arpa", bytes[15], bytes[14], bytes[13], bytes[12]);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name;
    // 32 nibbles, 32 dots and the 8 characters of "ip6.arpa".
    name.reserve(72);
    // Last byte first, and in each byte the low nibble first: 0xab adds "b.a.".
    for (int i = 15; i >= 0; --i) {
      name.push_back(kHex[bytes[i] & 0xf]);
      name.push_back('.');
      name.push_back(kHex[bytes[i] >> 4]);
      name.push_back('.');
    }
    name += "ip6.arpa";
    return name;
  }
  return platform::Status::Invalid(fmt::format("unrecognized address: {}", address));
}

platform::Result<std::string> PtrQuery(const std::string& name, uint16_t id) {
  unsigned char* buf = nullptr;
  int len = 0;
  int rc = ares_create_query(name.c_str(), kClassIn, kTypePtr, id, 1, &buf, &len, 0);
  if (rc != ARES_SUCCESS) {
    return platform::Status::Invalid(fmt::format("dns: {}: {}", ares_strerror(rc), name));
  }
  // The query contains zero bytes, so the copy goes by length.
  std::string query(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
  ares_free_string(buf);
  return query;
}

platform::Result<PtrResponse> ParsePtrResponse(std::string_view message) {
  const auto* msg = reinterpret_cast<const unsigned char*>(message.data());
  const size_t size = message.size();
  if (size < kHeaderSize) return Malformed();
  PtrResponse out;
  // The low four bits of the fourth byte. A code other than 0 is no parse error; the caller has to
  // look at it.
  out.rcode = msg[3] & 0x0f;
  const uint16_t questions = Read16(msg + 4);
  const uint16_t answers = Read16(msg + 6);
  size_t pos = kHeaderSize;
  for (uint16_t i = 0; i < questions; ++i) {
    long len = 0;
    SKARVEL_ASSIGN_OR_RETURN(std::string ignored, ExpandName(msg + pos, msg, size, &len));
    // `len` counts the bytes the name takes here, so a compression pointer adds 2 however long the
    // expanded name is.
    pos += static_cast<size_t>(len) + 4;  // type and class
    if (pos > size) return Malformed();
  }
  for (uint16_t i = 0; i < answers; ++i) {
    long len = 0;
    SKARVEL_ASSIGN_OR_RETURN(std::string owner, ExpandName(msg + pos, msg, size, &len));
    pos += static_cast<size_t>(len);
    // Type, class, TTL and data length take 2 + 2 + 4 + 2 = 10 bytes.
    if (pos + 10 > size) return Malformed();
    const uint16_t type = Read16(msg + pos);
    const uint32_t ttl = Read32(msg + pos + 4);
    const uint16_t rdlength = Read16(msg + pos + 8);
    pos += 10;
    if (pos + rdlength > size) return Malformed();
    if (type == kTypePtr) {
      // Gets the whole message, because pointers inside the record count from the message's start.
      SKARVEL_ASSIGN_OR_RETURN(std::string host, ExpandName(msg + pos, msg, size, &len));
      if (!host.empty() && host.back() == '.') host.pop_back();
      out.has_ptr = true;
      out.host = std::move(host);
      out.ttl = ttl;
      return out;
    }
    // Other types, such as a CNAME ahead of the PTR, are skipped by their data length.
    pos += rdlength;
  }
  // A well-formed reply without a PTR record succeeds with `has_ptr` false.
  return out;
}

std::string_view RcodeName(int rcode) {
  static constexpr std::string_view kNames[] = {
      "NOERROR",  "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP",  "REFUSED",
      "YXDOMAIN", "YXRRSET", "NXRRSET",  "NOTAUTH",  "NOTZONE",
  };
  if (rcode >= 0 && rcode < static_cast<int>(std::size(kNames))) return kNames[rcode];
  return {};
}

}  // namespace torva::processors::dns
