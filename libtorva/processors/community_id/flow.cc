/*
 * Turns address text into bytes and a flow into its identifier. The hash input is laid out by hand
 * as seed, two addresses, protocol, a zero byte and, for some protocols, two ports, so field order
 * and byte order are part of the result. Endpoints are put in a fixed order first, which gives
 * both directions of a conversation the same text.
 */
#include "libtorva/processors/community_id/flow.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <utility>

namespace torva::processors::community_id {
namespace {

// The counterpart of an ICMP or ICMPv6 type, for the types that come in request/reply pairs.
std::optional<uint8_t> Counterpart(uint8_t protocol, uint8_t type) {
  static constexpr std::pair<uint8_t, uint8_t> kIcmpPairs[] = {
      {8, 0}, {0, 8}, {13, 14}, {14, 13}, {15, 16}, {16, 15}, {10, 9}, {9, 10}, {17, 18}, {18, 17}};
  static constexpr std::pair<uint8_t, uint8_t> kIcmpV6Pairs[] = {
      {128, 129}, {129, 128}, {133, 134}, {134, 133}, {135, 136}, {136, 135},
      {139, 140}, {140, 139}, {144, 145}, {145, 144}, {130, 131}};
  if (protocol == kIcmp) {
    for (const auto& [a, b] : kIcmpPairs) {
      if (a == type) return b;
    }
  } else {
    for (const auto& [a, b] : kIcmpV6Pairs) {
      if (a == type) return b;
    }
  }
  return std::nullopt;
}

bool HasPorts(uint8_t protocol) {
  return protocol == kIcmp || protocol == kTcp || protocol == kUdp || protocol == kIcmpV6 ||
         protocol == kSctp;
}

}  // namespace

std::optional<std::vector<uint8_t>> ParseAddress(std::string_view text) {
  // INET6_ADDRSTRLEN counts the terminating NUL, so a text of that length would leave no room for
  // it. The copy is needed because inet_pton wants a C string and a string_view need not end in
  // NUL.
  if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  text.copy(buf, text.size());
  buf[text.size()] = '\0';
  uint8_t bytes[16];
  if (::inet_pton(AF_INET, buf, bytes) == 1) return std::vector<uint8_t>(bytes, bytes + 4);
  if (::inet_pton(AF_INET6, buf, bytes) != 1) return std::nullopt;
  // Reducing mapped addresses to four bytes makes an IPv4 endpoint hash alike in both notations.
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped, kMapped + 12, bytes)) return std::vector<uint8_t>(bytes + 12, bytes + 16);
  return std::vector<uint8_t>(bytes, bytes + 16);
}

std::string CommunityIdV1(const Flow& flow, uint16_t seed) {
  const std::vector<uint8_t>* src = &flow.source_ip;
  const std::vector<uint8_t>* dst = &flow.destination_ip;
  uint16_t sport = flow.source_port;
  uint16_t dport = flow.destination_port;
  bool one_way = false;
  if (flow.protocol == kIcmp || flow.protocol == kIcmpV6) {
    // An echo request (type 8) becomes ports 8, 0 and its reply (type 0) becomes 0, 8, so they
    // mirror each other like TCP ports. A type without a counterpart is one-way and uses its code
    // as the second port.
    sport = flow.icmp_type;
    std::optional<uint8_t> other = Counterpart(flow.protocol, flow.icmp_type);
    one_way = !other;
    dport = other ? *other : flow.icmp_code;
  }
  // Vectors compare byte by byte, so the lower address goes first and ports break a tie. One-way
  // messages keep their direction.
  if (!one_way && (*dst < *src || (*src == *dst && sport >= dport))) {
    std::swap(src, dst);
    std::swap(sport, dport);
  }

  std::vector<uint8_t> data;
  data.reserve(2 + src->size() + dst->size() + 2 + 4);
  // High byte first, independent of the host's byte order.
  data.push_back(static_cast<uint8_t>(seed >> 8));
  data.push_back(static_cast<uint8_t>(seed));
  data.insert(data.end(), src->begin(), src->end());
  data.insert(data.end(), dst->begin(), dst->end());
  data.push_back(flow.protocol);
  data.push_back(0);
  if (HasPorts(flow.protocol)) {
    data.push_back(static_cast<uint8_t>(sport >> 8));
    data.push_back(static_cast<uint8_t>(sport));
    data.push_back(static_cast<uint8_t>(dport >> 8));
    data.push_back(static_cast<uint8_t>(dport));
  }
  unsigned char digest[SHA_DIGEST_LENGTH];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha1(), nullptr);
  // 20 digest bytes give 4 * 7 = 28 characters, plus one for the NUL that EVP_EncodeBlock appends
  // but does not count.
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(size));
  return "1:" + std::string(reinterpret_cast<const char*>(encoded), static_cast<size_t>(n));
}

}  // namespace torva::processors::community_id
