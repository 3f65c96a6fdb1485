// Network-flow identifiers after the Community ID flow hashing, version 1: "1:" and the base64 of
// a SHA-1 over the seed, both endpoints (in a fixed order, so that a flow and its reverse agree),
// the protocol and, for ICMP, TCP, UDP, ICMPv6 and SCTP, the ports. For ICMP and ICMPv6 the type
// and its counterpart (or the code) stand for the ports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torva::processors::community_id {

inline constexpr uint8_t kIcmp = 1;
inline constexpr uint8_t kTcp = 6;
inline constexpr uint8_t kUdp = 17;
inline constexpr uint8_t kIcmpV6 = 58;
inline constexpr uint8_t kSctp = 132;

struct Flow {
  std::vector<uint8_t> source_ip;  // 4 bytes for IPv4, 16 for IPv6
  std::vector<uint8_t> destination_ip;
  uint8_t protocol = 0;
  uint16_t source_port = 0;
  uint16_t destination_port = 0;
  uint8_t icmp_type = 0;
  uint8_t icmp_code = 0;
};

// The address bytes of an IPv4 address in dotted decimal or an IPv6 address in text form; an
// IPv4 address written in IPv6-mapped form gives its four bytes.
std::optional<std::vector<uint8_t>> ParseAddress(std::string_view text);

// The flow's identifier, "1:" followed by 28 base64 characters.
std::string CommunityIdV1(const Flow& flow, uint16_t seed);

}  // namespace torva::processors::community_id
