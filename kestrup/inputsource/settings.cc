/*
 * Turns the configuration of the network servers into checked settings and writes the "cfgwarn"
 * warnings. Unpack warns about sizes without a unit, then has the config library overlay the given
 * keys on the defaults already in `*out`. The library learns the keys and their range rules from
 * Describe, and Validate adds the check for a required host or path.
 */
#include "kestrup/inputsource/settings.h"

#include <fmt/format.h>

#include <algorithm>

#include "libtorva/logp/logger.h"

namespace kestrup::inputsource {

using platform::Status;
namespace cfg = torva::cfg;

platform::Status SocketMode::Unpack(const cfg::RawValue& raw, SocketMode* out) {
  cfg::Value v = raw.Scalar();
  uint64_t mode = 0;
  if (v.is_string()) {
    const std::string& s = v.as_string();
    // Eleven octal digits hold 33 bits, so the sum below cannot overflow 64 bits, but it can still
    // exceed 32 bits; hence the second check.
    if (s.empty() || s.size() > 11 ||
        !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '7'; })) {
      return raw.Error(fmt::format("invalid file mode \"{}\": not an octal number", s));
    }
    // "0660" gives 0, 6, 54 and then 432, which is octal 660.
    for (char c : s) mode = mode * 8 + static_cast<uint64_t>(c - '0');
    if (mode > UINT32_MAX) {
      return raw.Error(fmt::format("invalid file mode \"{}\": not an octal number", s));
    }
  } else if (v.is_int() || v.is_uint()) {
    SKARVEL_ASSIGN_OR_RETURN(mode, cfg::detail::ToUnsigned(raw, UINT32_MAX, "uint32"));
  } else {
    return cfg::detail::ConvertError(raw, "file mode");
  }
  // Octal 777 (511) is the largest mode accepted, so the setuid, setgid and sticky bits are
  // refused. `*out` is written only after this check.
  if (mode >= 01000) return raw.Error("invalid file mode");
  out->mode = static_cast<uint32_t>(mode);
  return Status::OK();
}

Status TCPSettings::Validate() const {
  if (host.empty()) return Status::Invalid("need to specify the host using the `host:port` syntax");
  return Status::OK();
}

void TCPSettings::Describe(cfg::Record<TCPSettings>& r) {
  r.Field("host", &TCPSettings::host);
  r.Field("timeout", &TCPSettings::timeout, "nonzero,positive");
  r.Field("max_message_size", &TCPSettings::max_message_size, "nonzero,positive");
  // No range rule here, because 0 or less means no limit.
  r.Field("max_connections", &TCPSettings::max_connections);
  r.Field("ssl", &TCPSettings::ssl);
  // An empty delimiter is refused here already; Splitter::ForDelimiter would fail on it too.
  r.Field("line_delimiter", &TCPSettings::line_delimiter, "nonzero");
}

Status UnixSettings::Validate() const {
  if (path.empty()) return Status::Invalid("need to specify the path to the unix socket");
  return Status::OK();
}

void UnixSettings::Describe(cfg::Record<UnixSettings>& r) {
  r.Field("path", &UnixSettings::path);
  r.Field("group", &UnixSettings::group);
  r.Field("mode", &UnixSettings::mode);
  r.Field("timeout", &UnixSettings::timeout, "nonzero,positive");
  r.Field("max_message_size", &UnixSettings::max_message_size, "nonzero,positive");
  r.Field("max_connections", &UnixSettings::max_connections);
  r.Field("line_delimiter", &UnixSettings::line_delimiter, "nonzero");
}

void UDPSettings::Describe(cfg::Record<UDPSettings>& r) {
  r.Field("host", &UDPSettings::host);
  r.Field("max_message_size", &UDPSettings::max_message_size, "nonzero,positive");
  r.Field("timeout", &UDPSettings::timeout);
  // Zero must stay allowed: it selects the system's default.
  r.Field("read_buffer", &UDPSettings::read_buffer);
}

void WarnExperimental(std::string_view text) {
  torva::logp::Logger("cfgwarn").Warnf("EXPERIMENTAL: {}", text);
}
void WarnBeta(std::string_view text) { torva::logp::Logger("cfgwarn").Warnf("BETA: {}", text); }
void WarnDeprecated(std::string_view version, std::string_view text) {
  torva::logp::Logger("cfgwarn").Warnf("DEPRECATED: {} Will be removed in version: {}", text,
                                       version);
}

namespace {

// Sizes written as a bare number (or a text of digits) are bytes, but deprecated.
void WarnUnitlessSize(const cfg::Config& config, std::string_view key) {
  auto raw = config.Lookup(key);
  // A missing or unsuitable value is passed over silently; judging it is left to the unpacking
  // that follows.
  if (!raw.ok() || !raw->has_value() || !(*raw)->IsScalar()) return;
  cfg::Value v = (*raw)->Scalar();
  std::string text;
  // Both 65536 and the text "65536" warn, while "20KiB" contains other characters and returns
  // without a warning.
  if (v.is_int() || v.is_uint()) {
    text = v.ToText();
  } else if (v.is_string() && !v.as_string().empty() &&
             std::all_of(v.as_string().begin(), v.as_string().end(),
                         [](char c) { return c >= '0' && c <= '9'; })) {
    text = v.as_string();
  } else {
    return;
  }
  WarnDeprecated(
      "7.0.0",
      fmt::format("size now requires a unit (KiB, MiB, etc...), current value: {}.", text));
}

template <typename T>
Status UnpackWithSizes(const cfg::Config& config, T* out,
                       std::initializer_list<std::string_view> sizes) {
  // With nothing to overlay, the defaults are still validated: a TCPSettings with its default
  // empty host fails here.
  if (config.IsNil()) return out->Validate();
  // Warnings come before unpacking, so they are written even when unpacking then fails.
  for (std::string_view key : sizes) WarnUnitlessSize(config, key);
  SKARVEL_RETURN_IF_ERROR(config.Unpack(out));
  return Status::OK();
}

}  // namespace

Status Unpack(const cfg::Config& config, TCPSettings* out) {
  return UnpackWithSizes(config, out, {"max_message_size"});
}
Status Unpack(const cfg::Config& config, UnixSettings* out) {
  return UnpackWithSizes(config, out, {"max_message_size"});
}
Status Unpack(const cfg::Config& config, UDPSettings* out) {
  // UDPSettings has no Validate, so a nil config just keeps the defaults and UnpackWithSizes
  // cannot be used.
  if (config.IsNil()) return Status::OK();
  for (std::string_view key : {"max_message_size", "read_buffer"}) WarnUnitlessSize(config, key);
  return config.Unpack(out);
}

}  // namespace kestrup::inputsource
