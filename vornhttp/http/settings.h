// Settings of the HTTP batch output (section `output.http`).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "libtorva/cfg/config.h"
#include "platform/status.h"

namespace vornhttp::http {

struct Settings {
  // Clients (and so output workers) the output runs; fixed, not read from the configuration.
  static constexpr int kWorkers = 10;
  // Default bound of one request, from connecting to the end of the answer.
  static constexpr std::chrono::milliseconds kDefaultTimeout{90'000};

  std::string url;             // `url`: target of every POST; required
  std::string app_id;          // `app_id`: sent as the App_id header; required
  std::string token;           // `token`: sent as the Token header (empty when unset); a secret
  int64_t retry_interval = 0;  // `retry_interval`: seconds to pause after a failed send; >= 0
  int64_t batch_size = 0;      // `batch_size`: events per batch; >= 1 (unset counts as 0)
  // `timeout`: a collector that accepts a request but never answers frees the worker after this.
  std::chrono::milliseconds timeout = kDefaultTimeout;

  std::chrono::seconds RetryInterval() const { return std::chrono::seconds(retry_interval); }

  static void Describe(torva::cfg::Record<Settings>& r) {
    r.Field("url", &Settings::url, "required");
    r.Field("app_id", &Settings::app_id, "required");
    r.Field("token", &Settings::token);
    r.Field("retry_interval", &Settings::retry_interval, "min=0");
    r.Field("batch_size", &Settings::batch_size, "min=1");
    r.Field("timeout", &Settings::timeout, "positive");
  }

  // Checks every rule and reports all violations at once, naming the keys. Header values with
  // control characters are refused, as they could end the header and inject others. The token's
  // value never appears in a message.
  platform::Status Verify() const;

  // Reads the `output.http` section: configured values over the defaults above, then Verify (which
  // also rejects a missing batch_size, url or app_id).
  static platform::Result<Settings> FromConfig(const torva::cfg::Config& section);
};

}  // namespace vornhttp::http
