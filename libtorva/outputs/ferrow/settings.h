// Settings of the pipeline-server output (section `output.ferrow`).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "libtorva/cfg/config.h"
#include "libtorva/common/transport/tls.h"
#include "libtorva/outputs/backoff_settings.h"
#include "platform/status.h"

namespace torva::outputs::ferrow {

inline constexpr int kDefaultPort = 5044;

struct Settings {
  std::vector<std::string> hosts;  // "host" or "host:port" (kDefaultPort)
  int worker = 1;                  // connections per host
  bool load_balance = false;
  std::optional<std::string> index;  // unset: the agent's index prefix; lowered
  int bulk_max_size = 2048;          // batch size, and the largest window
  bool slow_start = false;
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds ttl{0};  // synchronous client only; 0: never reconnect for age
  int pipelining = 2;               // windows in flight; 0: the synchronous client
  int compression_level = 3;        // zlib level; 0: no compressed frame
  int max_retries = 3;
  BackoffSettings backoff;
  bool escape_html = false;
  std::optional<common::transport::TLSConfig> ssl;
  std::string proxy_url;
  bool proxy_use_local_resolver = false;

  // "timeouts must not be negative", "compression level must be within 0 and 9".
  platform::Status Validate() const;
  static void Describe(cfg::Record<Settings>& r);

  // Unpacks `section` over the defaults; a `port` key fails with "setting '<path>' has been
  // removed".
  static platform::Result<Settings> FromConfig(const cfg::Config& section);
};

}  // namespace torva::outputs::ferrow
