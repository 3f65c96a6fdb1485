// IP addresses and the network tests of the `network` condition.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace torva::conditions {

// An IPv4 or IPv6 address. IPv4-mapped IPv6 addresses (::ffff:a.b.c.d) are IPv4.
struct IPAddress {
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first four
  bool v4 = false;

  // Dotted-quad IPv4 or RFC 4291 IPv6 text (no zone); nullopt for anything else.
  static std::optional<IPAddress> Parse(std::string_view text);

  bool IsLoopback() const;
  bool IsGlobalUnicast() const;
  bool IsLinkLocalUnicast() const;
  bool IsInterfaceLocalMulticast() const;
  bool IsLinkLocalMulticast() const;
  bool IsMulticast() const;
  bool IsUnspecified() const;
  bool IsPrivate() const;
  bool IsPublic() const;
};

// A CIDR block: an address and a prefix length. An IPv4 block holds only IPv4 addresses and an
// IPv6 block only IPv6 ones.
struct CIDR {
  IPAddress network;
  int prefix = 0;

  // "192.0.2.0/24" or "2001:db8::/32"; the error reads "invalid CIDR address: <text>".
  static platform::Result<CIDR> Parse(std::string_view text);
  bool Contains(const IPAddress& ip) const;
};

// One network of the condition: a named range or a CIDR block. `text` is as configured.
struct NetworkTest {
  std::string text;
  std::optional<CIDR> cidr;  // empty for a named range

  // A named range by exact name, else a CIDR block; a bad block fails with the CIDR message.
  static platform::Result<NetworkTest> Parse(std::string_view text);
  bool Contains(const IPAddress& ip) const;
};

}  // namespace torva::conditions
