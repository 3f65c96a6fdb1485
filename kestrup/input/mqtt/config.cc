/*
 * Reads the input's settings and checks the client id, and splits a broker URL into host, port and
 * TLS choice, returning an error instead of a partly filled result.
 */
#include "kestrup/input/mqtt/config.h"

#include <fmt/format.h>

#include <charconv>

namespace kestrup::input::mqtt {

using platform::Status;

platform::Status Unpack(const torva::cfg::Config& settings, Config* out) {
  Status st = settings.Unpack(out);
  // Checked only after a successful unpack, so an earlier error is not replaced. The size counts
  // bytes, so characters outside ASCII use up more than one.
  if (st.ok() && (out->client_id.empty() || out->client_id.size() > 23)) {
    st = Status::Invalid("ClientID must be between 1 and 23 characters long");
  }
  return st.Wrap("reading mqtt input config");
}

platform::Result<Broker> ParseBroker(const std::string& url) {
  auto fail = [&](std::string_view why) {
    return Status::Invalid(fmt::format("invalid broker URL \"{}\": {}", url, why));
  };
  Broker b;
  b.url = url;
  std::string_view rest = url;
  std::string scheme = "tcp";
  if (size_t sep = rest.find("://"); sep != std::string_view::npos) {
    scheme = std::string(rest.substr(0, sep));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    rest.remove_prefix(sep + 3);
  }
  if (scheme == "tcp" || scheme == "mqtt") {
    b.tls = false;
  } else if (scheme == "ssl" || scheme == "tls" || scheme == "tcps" || scheme == "mqtts") {
    b.tls = true;
  } else {
    return fail("unsupported scheme \"" + scheme + "\"");
  }
  // A single trailing slash is dropped; anything after it is refused.
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    if (rest.substr(slash) != "/") return fail("a broker URL has no path");
    rest = rest.substr(0, slash);
  }
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    b.host = std::string(rest.substr(1, close - 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("unexpected text after the host");
      port = after.substr(1);
    }
  } else {
    // An IPv6 address needs brackets: "fe80::1" splits at its last colon into "fe80:" and "1", and
    // the colon left in the host gives it away.
    size_t colon = rest.rfind(':');
    if (colon != std::string_view::npos) {
      b.host = std::string(rest.substr(0, colon));
      port = rest.substr(colon + 1);
      if (b.host.find(':') != std::string::npos) return fail("too many colons in host");
    } else {
      b.host = std::string(rest);
    }
  }
  if (b.host.empty()) return fail("missing host");
  b.port = b.tls ? 8883 : 1883;
  if (!port.empty()) {
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), b.port);
    if (ec != std::errc() || p != port.data() + port.size() || b.port < 1 || b.port > 65535) {
      return fail("invalid port \"" + std::string(port) + "\"");
    }
  }
  return b;
}

}  // namespace kestrup::input::mqtt
