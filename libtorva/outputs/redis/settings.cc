#include "libtorva/outputs/redis/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "libtorva/common/transport/dialer.h"

namespace torva::outputs::redis {

using platform::Status;

void Settings::Describe(cfg::Record<Settings>& r) {
  r.Field("hosts", &Settings::hosts, "required");
  r.Field("worker", &Settings::worker, "min=1");
  r.Field("loadbalance", &Settings::load_balance);
  r.Field("password", &Settings::password);
  r.Field("db", &Settings::db);
  r.Field("datatype", &Settings::datatype);
  r.Field("index", &Settings::index);
  r.Field("timeout", &Settings::timeout);
  r.Field("bulk_max_size", &Settings::bulk_max_size);
  r.Field("max_retries", &Settings::max_retries, "min=-1");
  r.Field("backoff", &Settings::backoff);
  r.Field("ssl", &Settings::ssl);
  r.Field("proxy_url", &Settings::proxy_url);
  r.Field("proxy_use_local_resolver", &Settings::proxy_use_local_resolver);
  r.Field("codec", &Settings::codec);
}

Status Settings::Validate() const {
  if (datatype != "list" && datatype != "channel") {
    return Status::Invalid(fmt::format("redis data type {} not supported", datatype));
  }
  if (timeout.count() < 0) return Status::Invalid("timeouts must not be negative");
  if (ssl.has_value()) SKARVEL_RETURN_IF_ERROR(ssl->Validate());
  return Status::OK();
}

platform::Result<Settings> ReadSettings(const cfg::Config& section, const std::string& agent_name,
                                        cfg::Config* with_defaults) {
  if (section.HasField("port")) {
    return Status::Invalid("setting '" + section.PathOf("port") + "' has been removed");
  }
  // A copy at the section's own path, so that errors about its keys name their full paths.
  cfg::Config filled = section.Clone();
  if (const std::string path = section.Path(); !path.empty()) {
    cfg::Config root = cfg::Config::New();
    SKARVEL_RETURN_IF_ERROR(root.SetChild(path, -1, section));
    SKARVEL_ASSIGN_OR_RETURN(filled, root.Child(path));
  }
  if (!filled.HasField("index")) SKARVEL_RETURN_IF_ERROR(filled.SetString("index", -1, agent_name));
  if (!filled.HasField("key")) {
    SKARVEL_ASSIGN_OR_RETURN(std::string index, filled.String("index"));
    SKARVEL_RETURN_IF_ERROR(filled.SetString("key", -1, std::move(index)));
  }
  Settings s;
  SKARVEL_RETURN_IF_ERROR(filled.Unpack(&s));
  if (with_defaults != nullptr) *with_defaults = std::move(filled);
  return s;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes the %XX escapes of a URL's user part; nullopt for a broken escape.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

platform::Result<HostURL> ParseHost(const std::string& entry) {
  HostURL url;
  std::string_view rest = entry;
  std::string scheme = "redis";
  if (const size_t sep = rest.find("://"); sep != std::string_view::npos) {
    scheme = std::string(rest.substr(0, sep));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    rest.remove_prefix(sep + 3);
    url.scheme = HostURL::Scheme::kRedis;
  }
  // The authority ends at the path, query or fragment.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view user = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    if (const size_t colon = user.find(':'); colon != std::string_view::npos) {
      std::optional<std::string> password = Unescape(user.substr(colon + 1));
      if (!password.has_value()) {
        return Status::Invalid("invalid redis url: bad escape in the user part of " +
                               std::string(rest));
      }
      url.password = std::move(*password);
    }
  }
  std::string_view host = rest;
  if (host.starts_with('[')) {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty() || host == "[]") {
    // Shown without the user part, which may hold a password.
    return Status::Invalid(fmt::format("invalid redis url host {}://{}", scheme, rest));
  }
  if (scheme != "redis" && scheme != "rediss") {
    return Status::Invalid(fmt::format("invalid redis url scheme {}", scheme));
  }
  if (scheme == "rediss") url.scheme = HostURL::Scheme::kRediss;
  url.address = common::transport::WithDefaultPort(rest, kDefaultPort);
  return url;
}

}  // namespace torva::outputs::redis
