// The parts of the DNS wire format that reverse lookups need (RFC 1035, RFC 3596): the
// reverse-lookup name of an address, the PTR query, and reading a response's code and first PTR
// record. Names are read with c-ares, which follows compression pointers safely.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace torva::processors::dns {

// "4.3.2.1.in-addr.arpa" for 1.2.3.4; the 32 nibbles in reverse followed by "ip6.arpa" for an
// IPv6 address. A text that is no IP address fails with "unrecognized address: <text>".
platform::Result<std::string> ReverseName(std::string_view address);

// A query for the PTR records (class IN) of `name`, recursion desired, with the id `id`.
platform::Result<std::string> PtrQuery(const std::string& name, uint16_t id);

// The parts of a response the lookup reads.
struct PtrResponse {
  int rcode = 0;
  bool has_ptr = false;
  std::string host;  // the first PTR record's name, without a trailing dot
  uint32_t ttl = 0;  // ... and its time to live in seconds
};
// Reads a response; a message that does not parse fails with "dns: malformed response".
platform::Result<PtrResponse> ParsePtrResponse(std::string_view message);

// The standard mnemonic of a response code ("NXDOMAIN"), or "" when it has none.
std::string_view RcodeName(int rcode);

}  // namespace torva::processors::dns
