/*
 * Keeps loaded facts for a set time, collects network addresses and turns geo settings into
 * fields. FactsCache::Get asks Expired whether a load is due, runs the loader and swaps the new
 * map in; the mutex guards the time stamp and is not held during a load. AddNetFacts writes what
 * ReadNetFacts gathered into the caller's map. GeoFields checks the location with IsLatLon, whose
 * helpers move one shared index through the text.
 */
#include "libtorva/processors/add_host_metadata/facts.h"

#include <fmt/format.h>

#include <cctype>

#include "libtorva/logp/logger.h"
#include "platform/netif.h"

namespace torva::processors::add_host_metadata {
namespace {

// The cast is needed because isspace is undefined for negative values other than EOF, which a char
// can hold for non-ASCII bytes.
bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

void SkipBlanks(std::string_view s, size_t* i) {
  while (*i < s.size() && IsBlank(s[*i])) ++*i;
}

// An optionally negative decimal number: digits, optionally followed by "." and digits.
bool ReadNumber(std::string_view s, size_t* i) {
  if (*i < s.size() && s[*i] == '-') ++*i;
  size_t start = *i;
  while (*i < s.size() && std::isdigit(static_cast<unsigned char>(s[*i]))) ++*i;
  // A digit must come before any point, so "-" and ".5" fail here.
  if (*i == start) return false;
  if (*i < s.size() && s[*i] == '.') {
    // frac is the position just after the point; if the index has not moved past it, there were no
    // fraction digits and "40." fails.
    size_t frac = ++*i;
    while (*i < s.size() && std::isdigit(static_cast<unsigned char>(s[*i]))) ++*i;
    if (*i == frac) return false;
  }
  return true;
}

// Checks only the form. In "4 0,1" the first number ends after 4, the blank is skipped, and 0
// stands where the comma must be, so it fails.
bool IsLatLon(std::string_view s) {
  size_t i = 0;
  SkipBlanks(s, &i);
  if (!ReadNumber(s, &i)) return false;
  SkipBlanks(s, &i);
  if (i >= s.size() || s[i] != ',') return false;
  ++i;
  SkipBlanks(s, &i);
  if (!ReadNumber(s, &i)) return false;
  SkipBlanks(s, &i);
  // The whole text must be used up: "40.7, -73.9," stops at index 11 of 12 characters and fails.
  return i == s.size();
}

}  // namespace

// facts_ starts as an empty map instead of null, so a pointer handed out by Get can be
// dereferenced even when no load has succeeded.
FactsCache::FactsCache(Loader loader, std::chrono::nanoseconds ttl, Clock clock)
    : loader_(std::move(loader)),
      ttl_(ttl),
      clock_(std::move(clock)),
      facts_(std::make_shared<const common::MapStr>()) {}

bool FactsCache::Expired() {
  if (ttl_.count() <= 0) return true;
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = clock_();
  // An age equal to the ttl counts as expired. stamped_ makes the first call load whatever the
  // clock reads, as last_ holds no real time yet.
  if (stamped_ && now - last_ < ttl_) return false;
  // Stamping before the load gives the reload to one caller; others then see a fresh stamp and use
  // the old facts meanwhile. A failed load keeps its stamp, so the next try waits a full ttl.
  stamped_ = true;
  last_ = now;
  return true;
}

platform::Result<std::shared_ptr<const common::MapStr>> FactsCache::Get() {
  if (Expired()) {
    platform::Result<common::MapStr> loaded = loader_();
    if (!loaded.ok()) return loaded.status();
    facts_.store(std::make_shared<const common::MapStr>(std::move(loaded).value()));
  }
  return facts_.load();
}

NetFacts ReadNetFacts() {
  NetFacts out;
  platform::NetInterfaces list = platform::ListNetInterfaces();
  out.error = list.error;
  for (const platform::NetInterface& i : list.interfaces) {
    if (i.loopback) continue;
    // An interface without a hardware address still gives its IP addresses, so the two lists do
    // not pair up by index.
    if (!i.hardware_address.empty()) {
      out.macs.push_back(platform::FormatHardwareAddress(i.hardware_address));
    }
    out.ips.insert(out.ips.end(), i.addresses.begin(), i.addresses.end());
  }
  return out;
}

// The keys are bare, so the caller passes the object that is to hold them: LoadHostFacts passes
// its host map, which yields host.ip and host.mac.
void AddNetFacts(common::MapStr* fields, std::string_view logger) {
  NetFacts net = ReadNetFacts();
  if (!net.error.ok()) {
    logp::Logger(std::string(logger))
        .Infof("Error when getting network information {}", net.error.message());
  }
  if (!net.ips.empty()) fields->Set("ip", common::Value::Strings(net.ips));
  if (!net.macs.empty()) fields->Set("mac", common::Value::Strings(net.macs));
}

platform::Result<common::MapStr> GeoFields(const GeoConfig& geo) {
  if (!geo.location.empty() && !IsLatLon(geo.location)) {
    return platform::Status::Invalid(
        fmt::format("Invalid lat,lon  string for add_observer_metadata: {}", geo.location));
  }
  common::MapStr out;
  // Sets the key at the first non-blank character and leaves the lambda; blanks alone set nothing.
  // The value is stored untrimmed.
  auto add = [&out](const char* key, const std::string& value) {
    for (char c : value) {
      if (!IsBlank(c)) {
        out.Set(key, common::Value(value));
        return;
      }
    }
  };
  add("name", geo.name);
  add("location", geo.location);
  add("continent_name", geo.continent_name);
  add("country_iso_code", geo.country_iso_code);
  add("region_name", geo.region_name);
  add("region_iso_code", geo.region_iso_code);
  add("city_name", geo.city_name);
  return out;
}

}  // namespace torva::processors::add_host_metadata
