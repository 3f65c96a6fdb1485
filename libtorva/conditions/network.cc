/*
 * Parses addresses and network names or blocks, and builds the condition that tests event fields
 * against them. NewNetworkCondition turns each configured string into a NetworkTest, so bad
 * networks fail at construction. Check then parses the event's text once per field and tries that
 * field's networks in turn: one hit is enough for a field, and all fields need one. IPv4 and IPv6
 * share one byte array, so block comparisons check the v4 flag before the bytes.
 */
#include "libtorva/conditions/network.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "libtorva/conditions/field_conditions.h"
#include "libtorva/logp/logger.h"

namespace torva::conditions {
namespace {

constexpr std::string_view kCIDRMessage =
    "failed to parse CIDR, values must be an IP address and prefix length, like '192.0.2.0/24' or "
    "'2001:db8::/32', as defined in RFC 4632 and RFC 4291.";

// Whether the first `bits` bits of `a` and `b` agree.
bool PrefixEqual(const uint8_t* a, const uint8_t* b, int bits) {
  int whole = bits / 8;
  if (std::memcmp(a, b, whole) != 0) return false;
  int rest = bits % 8;
  // On a byte boundary there is nothing left to compare. Going on with 128 bits would read index
  // 16, past the end of the address.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

// Callers give only the leading bytes of the network and the rest count as zero. The net list may
// have at most 16 bytes, the size of n.
bool InBlock(const IPAddress& ip, bool v4, std::initializer_list<uint8_t> net, int bits) {
  if (ip.v4 != v4) return false;
  uint8_t n[16] = {};
  std::copy(net.begin(), net.end(), n);
  return PrefixEqual(ip.bytes.data(), n, bits);
}

using Named = bool (IPAddress::*)() const;

// Names match exactly, including case. Both NetworkTest::Parse and NetworkTest::Contains rely on
// this table, so a name accepted at load time resolves again at check time.
std::optional<Named> NamedNetwork(std::string_view name) {
  static const std::pair<std::string_view, Named> kNames[] = {
      {"loopback", &IPAddress::IsLoopback},
      {"unicast", &IPAddress::IsGlobalUnicast},
      {"global_unicast", &IPAddress::IsGlobalUnicast},
      {"link_local_unicast", &IPAddress::IsLinkLocalUnicast},
      {"interface_local_multicast", &IPAddress::IsInterfaceLocalMulticast},
      {"link_local_multicast", &IPAddress::IsLinkLocalMulticast},
      {"multicast", &IPAddress::IsMulticast},
      {"unspecified", &IPAddress::IsUnspecified},
      {"private", &IPAddress::IsPrivate},
      {"public", &IPAddress::IsPublic},
  };
  for (const auto& [n, f] : kNames) {
    if (n == name) return f;
  }
  return std::nullopt;
}

}  // namespace

std::optional<IPAddress> IPAddress::Parse(std::string_view text) {
  // Textual IPv6 needs at most 45 characters, so the limit turns away no valid address and keeps
  // the copy below small. The copy is needed because inet_pton wants a terminated string.
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  IPAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.bytes.data(), kMapped, 12) == 0) {
    std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
    std::memset(ip.bytes.data() + 4, 0, 12);
    ip.v4 = true;
  }
  return ip;
}

bool IPAddress::IsLoopback() const {
  return v4 ? bytes[0] == 127
            : InBlock(*this, false, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128);
}
bool IPAddress::IsLinkLocalUnicast() const {
  return v4 ? InBlock(*this, true, {169, 254}, 16) : InBlock(*this, false, {0xfe, 0x80}, 10);
}
bool IPAddress::IsInterfaceLocalMulticast() const {
  // The low four bits of the second byte are the multicast scope; the flag bits above them are
  // ignored, so ff01 and ff11 both match.
  return !v4 && bytes[0] == 0xff && (bytes[1] & 0x0f) == 0x01;
}
bool IPAddress::IsLinkLocalMulticast() const {
  return v4 ? InBlock(*this, true, {224, 0, 0}, 24) : bytes[0] == 0xff && (bytes[1] & 0x0f) == 0x02;
}
// The IPv4 mask keeps the top four bits, which covers first bytes 224 to 239.
bool IPAddress::IsMulticast() const { return v4 ? (bytes[0] & 0xf0) == 0xe0 : bytes[0] == 0xff; }
bool IPAddress::IsUnspecified() const {
  size_t n = v4 ? 4 : 16;
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}
static bool IsBroadcast(const IPAddress& ip) {
  return ip.v4 && ip.bytes[0] == 255 && ip.bytes[1] == 255 && ip.bytes[2] == 255 &&
         ip.bytes[3] == 255;
}
bool IPAddress::IsGlobalUnicast() const {
  return !IsBroadcast(*this) && !IsUnspecified() && !IsLoopback() && !IsMulticast() &&
         !IsLinkLocalUnicast();
}
bool IPAddress::IsPrivate() const {
  // 172.16 with 12 bits covers 172.16 to 172.31, since 31 & 0xf0 is 16 but 32 & 0xf0 is 32. For
  // IPv6 only addresses starting with the byte fd count, so fc00::1 is not private.
  return InBlock(*this, true, {10}, 8) || InBlock(*this, true, {172, 16}, 12) ||
         InBlock(*this, true, {192, 168}, 16) || InBlock(*this, false, {0xfd}, 8);
}
bool IPAddress::IsPublic() const {
  return !IsPrivate() && !IsLoopback() && !IsUnspecified() && !IsBroadcast(*this) &&
         !IsLinkLocalUnicast() && !IsLinkLocalMulticast() && !IsInterfaceLocalMulticast();
}

platform::Result<CIDR> CIDR::Parse(std::string_view text) {
  auto bad = [&] {
    return platform::Status::Invalid(fmt::format("invalid CIDR address: {}", text));
  };
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  std::optional<IPAddress> ip = IPAddress::Parse(text.substr(0, slash));
  std::string_view len = text.substr(slash + 1);
  int prefix = -1;
  auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), prefix);
  // The number must use up the whole text after the slash, which rejects "8x". A leading zero as
  // in "08" is refused, while a plain "0" is fine. A "-1" parses here and falls to the range check
  // below.
  if (!ip || len.empty() || ec != std::errc() || end != len.data() + len.size() ||
      (len.size() > 1 && len[0] == '0')) {
    return bad();
  }
  // A v4-mapped IPv6 block counts its prefix over 128 bits.
  bool mapped = ip->v4 && text.substr(0, slash).find(':') != std::string_view::npos;
  if (mapped) prefix -= 96;
  if (prefix < 0 || prefix > (ip->v4 ? 32 : 128)) return bad();
  return CIDR{*ip, prefix};
}

bool CIDR::Contains(const IPAddress& ip) const {
  return ip.v4 == network.v4 && PrefixEqual(ip.bytes.data(), network.bytes.data(), prefix);
}

platform::Result<NetworkTest> NetworkTest::Parse(std::string_view text) {
  NetworkTest t{std::string(text), std::nullopt};
  // Returning with cidr empty is what marks a named range for Contains.
  if (NamedNetwork(text)) return t;
  platform::Result<CIDR> cidr = CIDR::Parse(text);
  if (!cidr.ok()) return cidr.status().Wrap(kCIDRMessage);
  t.cidr = *cidr;
  return t;
}

bool NetworkTest::Contains(const IPAddress& ip) const {
  if (cidr) return cidr->Contains(ip);
  std::optional<Named> f = NamedNetwork(text);
  return f && (ip.**f)();
}

namespace {

class NetworkCondition final : public Condition {
 public:
  explicit NetworkCondition(std::vector<std::pair<std::string, std::vector<NetworkTest>>> fields)
      : fields_(std::move(fields)) {}

  bool Check(const ValuesMap& values) const override {
    common::Value scratch;
    for (const auto& [field, tests] : fields_) {
      auto got = values.GetValue(field, &scratch);
      if (!got.ok()) return false;
      const std::string* s = (*got)->AsString();
      // A value that isn't a string takes the same way out as text that doesn't parse: a debug
      // message and false.
      std::optional<IPAddress> ip = s ? IPAddress::Parse(*s) : std::nullopt;
      if (!ip) {
        logp::Debug("conditions", "Invalid IP address in field={} for network condition", field);
        return false;
      }
      bool any = false;
      for (const NetworkTest& t : tests) {
        if (t.Contains(*ip)) {
          any = true;
          break;
        }
      }
      // A field configured with an empty list has no test that could hit, so it fails for any
      // address.
      if (!any) return false;
    }
    return true;
  }

  std::string String() const override {
    std::string out = "network:(";
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (i > 0) out += " AND ";
      out += fields_[i].first + ":";
      const auto& tests = fields_[i].second;
      for (size_t j = 0; j < tests.size(); ++j) {
        if (j > 0) out += " OR ";
        out += tests[j].text;
      }
    }
    return out + ")";
  }

 private:
  std::vector<std::pair<std::string, std::vector<NetworkTest>>> fields_;
};

// For a bad list element the caller passes the whole list, so the message shows the list and its
// type, not the element.
platform::Status UnexpectedNetworkType(const std::string& field, const cfg::Value& v) {
  return platform::Status::Invalid(fmt::format(
      "network condition attempted to set '{}' -> '{}' and encountered unexpected type '{}', only "
      "strings or []strings are allowed",
      field, v.is_null() ? "<nil>" : v.ToText(), v.TypeName()));
}

}  // namespace

platform::Result<std::unique_ptr<Condition>> NewNetworkCondition(const cfg::Value& fields) {
  // Lists must stay whole: split into "ip.0" and "ip.1" they would become separate fields joined
  // by AND, instead of alternatives for one field.
  SKARVEL_ASSIGN_OR_RETURN(auto flat, FlattenFields(fields, /*keep_lists=*/true));
  std::vector<std::pair<std::string, std::vector<NetworkTest>>> out;
  for (auto& [field, v] : flat) {
    std::vector<NetworkTest> tests;
    if (v.is_string()) {
      SKARVEL_ASSIGN_OR_RETURN(NetworkTest t, NetworkTest::Parse(v.as_string()));
      tests.push_back(std::move(t));
    } else if (v.is_list()) {
      for (const cfg::Value& e : v.as_list()) {
        if (!e.is_string()) return UnexpectedNetworkType(field, v);
        SKARVEL_ASSIGN_OR_RETURN(NetworkTest t, NetworkTest::Parse(e.as_string()));
        tests.push_back(std::move(t));
      }
    } else {
      return UnexpectedNetworkType(field, v);
    }
    out.emplace_back(field, std::move(tests));
  }
  return std::unique_ptr<Condition>(new NetworkCondition(std::move(out)));
}

}  // namespace torva::conditions
