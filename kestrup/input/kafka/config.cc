/*
 * Reads the settings into a checked Config and turns that into the property list for a librdkafka
 * consumer. Unpack fills the Config and runs Check on it; ConsumerProperties repeats none of those
 * checks, so it expects a Config that came through Unpack. It adds the security and version
 * properties last, and a security failure ends it with an error instead of a partial list.
 */
#include "kestrup/input/kafka/config.h"

#include <fmt/format.h>

#include <algorithm>

namespace kestrup::input::kafka {

using platform::Status;
namespace kc = torva::common::kafka;

namespace {

// Stops at the first problem, so the order of the tests decides which text is reported when
// several settings are wrong.
Status Check(const Config& c) {
  if (c.hosts.empty()) return Status::Invalid("no hosts configured");
  if (c.topics.empty()) return Status::Invalid("no topics configured");
  if (c.group_id.empty()) return Status::Invalid("no group_id configured");
  SKARVEL_RETURN_IF_ERROR(kc::ParseVersion(c.version).status());
  if (c.initial_offset != "oldest" && c.initial_offset != "newest") {
    return Status::Invalid(fmt::format("invalid initialOffset '{}'", c.initial_offset));
  }
  if (c.isolation_level != "read_uncommitted" && c.isolation_level != "read_committed") {
    return Status::Invalid(fmt::format("invalid isolation level '{}'", c.isolation_level));
  }
  if (c.rebalance.strategy != "range" && c.rebalance.strategy != "roundrobin") {
    return Status::Invalid(fmt::format("invalid rebalance strategy '{}'", c.rebalance.strategy));
  }
  if (!c.username.empty() && c.password.empty()) {
    return Status::Invalid("password must be set when username is configured");
  }
  return Status::OK();
}

std::string Ms(milliseconds d) { return std::to_string(d.count()); }

}  // namespace

kc::Version Config::ParsedVersion() const {
  auto v = kc::ParseVersion(version);
  // Reached only by a Config that did not pass Check, which refuses versions that do not parse.
  return v.ok() ? *v : kc::Version{{1, 0, 0, 0}};
}

Status Unpack(const torva::cfg::Config& settings, Config* out) {
  Status st = settings.Unpack(out);
  if (st.ok()) st = Check(*out);
  return st.Wrap("reading kafka input config");
}

platform::Result<kc::Properties> ConsumerProperties(const Config& c) {
  kc::Properties p;
  std::string bootstrap;
  for (const std::string& h : c.hosts) bootstrap += (bootstrap.empty() ? "" : ",") + h;
  p.emplace_back("bootstrap.servers", bootstrap);
  p.emplace_back("group.id", c.group_id);
  p.emplace_back("client.id", c.client_id);
  // Offsets move only with the output's acknowledgements (see consumer.h).
  p.emplace_back("enable.auto.commit", "false");
  p.emplace_back("enable.auto.offset.store", "false");
  // With this on, each end of a partition would arrive as a message with an error code, and
  // Group::Run would log it as a read error.
  p.emplace_back("enable.partition.eof", "false");
  p.emplace_back("auto.offset.reset", c.initial_offset == "oldest" ? "earliest" : "latest");
  p.emplace_back("fetch.error.backoff.ms", Ms(c.consume_backoff));
  p.emplace_back("fetch.wait.max.ms", Ms(c.max_wait_time));
  p.emplace_back("isolation.level", c.isolation_level);
  p.emplace_back("fetch.min.bytes", std::to_string(c.fetch.min));
  p.emplace_back("max.partition.fetch.bytes", std::to_string(c.fetch.default_));
  if (c.fetch.max > 0) {
    // The client wants room for a whole fetch answer in one receive.
    p.emplace_back("fetch.max.bytes", std::to_string(c.fetch.max));
    // fetch.max 200,000,000 gives 200,000,512, while 1,000,000 gives the floor of 100,000,000. The
    // sum is 64-bit because adding 512 near the top of int32_t would overflow.
    p.emplace_back("receive.message.max.bytes",
                   std::to_string(std::max<int64_t>(int64_t{c.fetch.max} + 512, 100'000'000)));
  }
  p.emplace_back("partition.assignment.strategy", c.rebalance.strategy);
  // The time a member may take between two polls before the group goes on without it; the
  // member's liveness time-out cannot be longer.
  const milliseconds rebalance = std::max(c.rebalance.timeout, milliseconds(1));
  p.emplace_back("max.poll.interval.ms", Ms(rebalance));
  // The default rebalance timeout of 60 s is cut to a 45 s session; a timeout of 20 s is used as
  // it is.
  const milliseconds session = std::min(rebalance, milliseconds(45'000));
  p.emplace_back("session.timeout.ms", Ms(session));
  // A tenth of the session within 1 ms to 3 s: 20 s gives 2 s, 45 s would give 4.5 s and is cut to
  // 3 s. The lower bound matters for sessions under 10 ms, where the division yields 0.
  p.emplace_back("heartbeat.interval.ms",
                 Ms(std::clamp(session / 10, milliseconds(1), milliseconds(3000))));
  Status st = kc::AddSecurity(c.ssl, c.kerberos, c.username, c.password, &p);
  if (!st.ok()) return st.Wrap("initializing Kafka client config");
  kc::AddVersion(c.ParsedVersion(), &p);
  // Sets how often the client produces the statistics that reach Group::OnStats.
  p.emplace_back("statistics.interval.ms", "1000");
  return p;
}

}  // namespace kestrup::input::kafka
