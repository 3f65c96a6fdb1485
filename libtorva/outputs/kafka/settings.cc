/*
 * Checks the Kafka output's settings across keys and turns the `partition` section into one
 * strategy with its options. Codec names are brought to one spelling first, and both the check and
 * later users of the codec go through that. The partition section is read in two steps: its single
 * key names the strategy, and the value below it is unpacked into the record that fits.
 */
#include "libtorva/outputs/kafka/settings.h"

#include <fmt/format.h>

#include <algorithm>

namespace torva::outputs::kafka {

using platform::Status;

namespace {

std::string Lower(std::string s) {
  // The parameter is an unsigned char because tolower is undefined for negative values other than
  // EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

std::string Settings::CompressionCodec() const {
  const std::string c = Lower(compression);
  if (c == "none" || c == "no" || c == "off") return "none";
  return c;
}

common::kafka::Version Settings::ParsedVersion() const {
  auto v = common::kafka::ParseVersion(version);
  return v.ok() ? *v : common::kafka::Version{{1, 0, 0, 0}};
}

Status Settings::Validate() const {
  if (hosts.empty()) return Status::Invalid("no hosts configured");
  SKARVEL_RETURN_IF_ERROR(common::kafka::ParseVersion(version).status());
  const std::string c = CompressionCodec();
  if (c != "none" && c != "gzip" && c != "snappy" && c != "lz4") {
    return Status::Invalid(fmt::format("compression mode '{}' unknown", compression));
  }
  // The level matters for gzip alone, and -1000 passes outside the range 0 to 9 as the request for
  // the default level.
  if (c == "gzip" && compression_level != -1000 &&
      (compression_level < 0 || compression_level > 9)) {
    return Status::Invalid("compression_level must be between 0 and 9");
  }
  if (!username.empty() && password.empty()) {
    return Status::Invalid("password must be set when username is configured");
  }
  return Status::OK();
}

platform::Result<PartitionSettings> PartitionSettings::FromConfig(const cfg::Config& partition) {
  PartitionSettings s;
  if (partition.IsNil()) return s;
  const std::vector<std::string> modes = partition.GetFields();
  if (modes.empty()) return s;
  if (modes.size() > 1) return Status::Invalid("Too many partitioners");
  const std::string& mode = modes[0];
  SKARVEL_ASSIGN_OR_RETURN(cfg::Config section, partition.Child(mode));
  if (mode == "random" || mode == "round_robin") {
    GroupedPartitionConfig g;
    // A strategy named without a dictionary below it keeps its default options.
    if (section.IsDict()) SKARVEL_RETURN_IF_ERROR(section.Unpack(&g));
    s.strategy = mode == "random" ? Strategy::kRandom : Strategy::kRoundRobin;
    s.reachable_only = g.reachable_only;
    s.group_events = g.group_events;
    return s;
  }
  if (mode == "hash") {
    HashPartitionConfig h;
    if (section.IsDict()) SKARVEL_RETURN_IF_ERROR(section.Unpack(&h));
    s.strategy = Strategy::kHash;
    s.reachable_only = h.reachable_only;
    s.fields = h.hash;
    s.random = h.random;
    return s;
  }
  return Status::Invalid(fmt::format("unknown kafka partition mode {}", mode));
}

}  // namespace torva::outputs::kafka
