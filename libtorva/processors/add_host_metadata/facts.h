// Pieces shared by add_host_metadata and add_observer_metadata: the cache of host facts with its
// expiry, the network facts, and the configured geographic fields.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libtorva/cfg/config.h"
#include "libtorva/common/mapstr.h"
#include "platform/status.h"

namespace torva::processors::add_host_metadata {

// Facts (a field map) loaded by a loader and kept for `ttl`. The facts are published by an atomic
// pointer swap, so readers never wait for a load; only the expiry check and its stamp take a lock.
class FactsCache {
 public:
  using Loader = std::function<platform::Result<common::MapStr>()>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // A ttl of zero or less reloads the facts on every Get.
  FactsCache(
      Loader loader, std::chrono::nanoseconds ttl,
      Clock clock = [] { return std::chrono::steady_clock::now(); });

  // The facts, reloaded first when the last load began at least `ttl` ago. A failed reload
  // returns its error; the facts loaded before stay for the following calls until the next expiry
  // (an empty map when no load has succeeded yet).
  platform::Result<std::shared_ptr<const common::MapStr>> Get();

 private:
  // Whether a load is due; stamps the time of the load when it is.
  bool Expired();

  const Loader loader_;
  const std::chrono::nanoseconds ttl_;
  const Clock clock_;
  std::mutex mu_;
  bool stamped_ = false;
  std::chrono::steady_clock::time_point last_;
  std::atomic<std::shared_ptr<const common::MapStr>> facts_;
};

// The non-loopback interfaces' IP addresses and hardware addresses ("0a:1b:..."), in the system's
// order. `error` tells what could not be read; the rest is still there.
struct NetFacts {
  std::vector<std::string> ips;
  std::vector<std::string> macs;
  platform::Status error;
};
NetFacts ReadNetFacts();

// Adds "<prefix>.ip" and "<prefix>.mac" lists to `fields` when non-empty; a partial failure is
// logged at info level under `logger` as "Error when getting network information <error>".
void AddNetFacts(common::MapStr* fields, std::string_view logger);

// The `geo` settings of both processors.
struct GeoConfig {
  std::string name;
  std::string location;  // "lat, lon"
  std::string continent_name;
  std::string country_iso_code;
  std::string region_name;
  std::string region_iso_code;
  std::string city_name;
  static void Describe(cfg::Record<GeoConfig>& r) {
    r.Field("name", &GeoConfig::name);
    r.Field("location", &GeoConfig::location);
    r.Field("continent_name", &GeoConfig::continent_name);
    r.Field("country_iso_code", &GeoConfig::country_iso_code);
    r.Field("region_name", &GeoConfig::region_name);
    r.Field("region_iso_code", &GeoConfig::region_iso_code);
    r.Field("city_name", &GeoConfig::city_name);
  }
};

// The geo fields: every setting that is not empty or only blanks. A location that is not a
// latitude and a longitude (optionally negative decimal numbers, separated by a comma, blanks
// allowed around each part) fails with "Invalid lat,lon  string for add_observer_metadata: <text>".
platform::Result<common::MapStr> GeoFields(const GeoConfig& geo);

}  // namespace torva::processors::add_host_metadata
