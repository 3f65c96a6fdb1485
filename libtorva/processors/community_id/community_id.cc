/*
 * Adds a flow identifier to events that describe a network connection. For each event the
 * processor first looks for an existing target, then builds a Flow from the configured fields,
 * hashes it with CommunityIdV1 and writes the text back. An absent flow is not an error: when the
 * builder gives nothing, the event goes on as it came, and only a failed write is reported. The
 * helper functions turn loosely typed event values, integers or text, into the fixed-width numbers
 * that the hash needs.
 */
#include "libtorva/processors/community_id/community_id.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <optional>
#include <string>

#include "libtorva/cfg/config.h"
#include "libtorva/processors/community_id/flow.h"
#include "libtorva/processors/event_keys.h"

namespace torva::processors::community_id {
namespace {

// The initial values are the field names used when the configuration leaves a key out. The seed's
// type limits it to 16 bits, so a setting of 70000 fails while unpacking.
struct Config {
  std::string source_ip = "source.ip";
  std::string source_port = "source.port";
  std::string destination_ip = "destination.ip";
  std::string destination_port = "destination.port";
  std::string iana_number = "network.iana_number";
  std::string transport = "network.transport";
  std::string icmp_type = "icmp.type";
  std::string icmp_code = "icmp.code";
  std::string target = "network.community_id";
  uint16_t seed = 0;
  static void Describe(cfg::Record<Config>& r) {
    r.Field("fields.source_ip", &Config::source_ip);
    r.Field("fields.source_port", &Config::source_port);
    r.Field("fields.destination_ip", &Config::destination_ip);
    r.Field("fields.destination_port", &Config::destination_port);
    r.Field("fields.iana_number", &Config::iana_number);
    r.Field("fields.transport", &Config::transport);
    r.Field("fields.icmp_type", &Config::icmp_type);
    r.Field("fields.icmp_code", &Config::icmp_code);
    r.Field("target", &Config::target);
    r.Field("seed", &Config::seed);
  }
};

// An unsigned number in text with an optional base prefix (0x, 0o, 0b, or a leading 0 for octal)
// that fits 16 bits.
std::optional<uint16_t> ParseUint16(std::string_view s) {
  // The prefix picks the base and is cut off before parsing: "0x50" becomes "50" in base 16, which
  // is 80, and "010" becomes "10" in base 8, which is 8. A lone "0" is too short for any prefix
  // branch and stays decimal. "08" is refused, since 8 is no octal digit.
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  // Wider than the result, so that "65536" parses and is then refused by the range test instead of
  // wrapping. The end pointer must reach the end of the text, which refuses "80x".
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v > 0xffff) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

// A value read as a number: integers cut to their low 16 bits, or text by ParseUint16.
std::optional<uint16_t> ReadNumber(const common::Value& v) {
  // An integer 65536 becomes 0 here, while the text "65536" is refused. A floating-point value
  // matches none of the three reads and gives nothing.
  if (const int64_t* i = v.AsInt()) return static_cast<uint16_t>(*i);
  if (const uint64_t* u = v.AsUint()) return static_cast<uint16_t>(*u);
  if (const std::string* s = v.AsString()) return ParseUint16(*s);
  return std::nullopt;
}

// Compares exactly against lower-case names, so ReadProtocol has to fold the case itself.
std::optional<uint8_t> ProtocolByName(std::string_view name) {
  static constexpr std::pair<std::string_view, uint8_t> kNames[] = {
      {"icmp", 1},    {"igmp", 2},   {"tcp", 6},   {"udp", 17},  {"gre", 47},  {"ipv6-icmp", 58},
      {"icmpv6", 58}, {"eigrp", 88}, {"ospf", 89}, {"pim", 103}, {"sctp", 132}};
  for (const auto& [known, number] : kNames) {
    if (name == known) return number;
  }
  return std::nullopt;
}

// Tries the text as a name, then as a lower-case name, and last as a number. The number is cut to
// 8 bits, so 262 (256 + 6) reads as 6, TCP.
std::optional<uint8_t> ReadProtocol(const common::Value& v) {
  if (const std::string* s = v.AsString()) {
    if (auto p = ProtocolByName(*s)) return p;
    std::string lower = *s;
    // The lambda takes an unsigned char because std::tolower is undefined for negative values
    // other than EOF, which a plain char can hold for non-ASCII bytes.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (auto p = ProtocolByName(lower)) return p;
  }
  if (auto n = ReadNumber(v)) return static_cast<uint8_t>(*n);
  return std::nullopt;
}

// Holds nothing but its constant configuration, so no event influences the identifier of a later
// one.
class CommunityId final : public Processor {
 public:
  explicit CommunityId(Config c) : c_(std::move(c)) {}

  RunResult Run(torva::Event event) override {
    // Comes before any field is read, so an identifier that is already there is never recomputed
    // or overwritten.
    if (HasEventKey(event, c_.target)) return Pass(std::move(event));
    std::optional<Flow> flow = BuildFlow(event);
    if (!flow) return Pass(std::move(event));
    auto put = event.PutValue(c_.target, common::Value(CommunityIdV1(*flow, c_.seed)));
    // The event is handed back even when the write failed, so the caller gets both the error and
    // the data.
    return RunResult{std::move(event), put.ok() ? platform::Status::OK() : put.status()};
  }

  std::string String() const override {
    return fmt::format(
        "community_id=[target={}, fields=[source_ip={}, source_port={}, destination_ip={}, "
        "destination_port={}, transport_protocol={}, icmp_type={}, icmp_code={}], seed={}]",
        c_.target, c_.source_ip, c_.source_port, c_.destination_ip, c_.destination_port,
        c_.transport, c_.icmp_type, c_.icmp_code, c_.seed);
  }

 private:
  static RunResult Pass(torva::Event event) {
    return RunResult{std::move(event), platform::Status::OK()};
  }

  static std::optional<std::vector<uint8_t>> ReadAddress(const torva::Event& event,
                                                         const std::string& field) {
    auto v = event.GetValue(field);
    // Only text counts as an address; an integer such as 16909060 is not converted to dotted form.
    if (!v.ok() || !v->is_string()) return std::nullopt;
    return ParseAddress(*v->AsString());
  }

  static std::optional<uint16_t> ReadField(const torva::Event& event, const std::string& field) {
    auto v = event.GetValue(field);
    if (!v.ok()) return std::nullopt;
    return ReadNumber(*v);
  }

  // An empty result means that the event lacks something the hash needs, and Run then passes it on
  // unchanged. Addresses are required for every protocol; what else is needed depends on the
  // protocol number.
  std::optional<Flow> BuildFlow(const torva::Event& event) const {
    Flow flow;
    auto src = ReadAddress(event, c_.source_ip);
    if (!src) return std::nullopt;
    auto dst = ReadAddress(event, c_.destination_ip);
    if (!dst) return std::nullopt;
    flow.source_ip = std::move(*src);
    flow.destination_ip = std::move(*dst);

    auto proto = event.GetValue(c_.iana_number);
    // The transport is consulted only when the number's key is absent. A number that is present
    // but unreadable ends the attempt in ReadProtocol, even beside a valid transport.
    if (!proto.ok() && common::IsKeyNotFound(proto.status())) proto = event.GetValue(c_.transport);
    if (!proto.ok()) return std::nullopt;
    std::optional<uint8_t> protocol = ReadProtocol(*proto);
    if (!protocol) return std::nullopt;
    flow.protocol = *protocol;

    switch (flow.protocol) {
      case kIcmp:
      case kIcmpV6: {
        auto type = ReadField(event, c_.icmp_type);
        auto code = ReadField(event, c_.icmp_code);
        // Type and code are taken together or not at all. With type 8 and no code, both stay 0 and
        // the flow is still hashed.
        if (type && code) {
          flow.icmp_type = static_cast<uint8_t>(*type);
          flow.icmp_code = static_cast<uint8_t>(*code);
        }
        break;
      }
      case kTcp:
      case kUdp:
      case kSctp: {
        auto sport = ReadField(event, c_.source_port);
        // Port 0 counts as missing. This also catches an integer port of 65536, which ReadNumber
        // has cut to 0.
        if (!sport || *sport == 0) return std::nullopt;
        auto dport = ReadField(event, c_.destination_port);
        if (!dport || *dport == 0) return std::nullopt;
        flow.source_port = *sport;
        flow.destination_port = *dport;
        break;
      }
      // Protocols such as GRE need only the addresses; CommunityIdV1 leaves the ports out of the
      // hash for them.
      default:
        break;
    }
    return flow;
  }

  const Config c_;
};

platform::Result<std::shared_ptr<Processor>> New(const cfg::Config& settings) {
  Config c;
  platform::Status st = settings.Unpack(&c);
  if (!st.ok()) return st.Wrap("fail to unpack the community_id configuration");
  return std::shared_ptr<Processor>(std::make_shared<CommunityId>(std::move(c)));
}

}  // namespace

platform::Status Register(Registry& registry) {
  // Both names build through the same New, so configurations and scripts get the same defaults and
  // errors. If the first registration fails, the second is not attempted.
  SKARVEL_RETURN_IF_ERROR(registry.Register("community_id", New));
  return registry.RegisterForScripts("CommunityID", New);
}

}  // namespace torva::processors::community_id
