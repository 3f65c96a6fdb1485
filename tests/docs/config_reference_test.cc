// docs/configuration.md must name every key the agent reads through a settings record. The keys
// come from the records' Describe functions in the sources, so a key added in code without a line
// in the reference fails here, with the key's full path and the section it belongs in.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "skarvel_test_paths.h"
#include "tests/docs/record_scan.h"

namespace skarvel::docs {
namespace {

// Where each record's keys sit in the configuration and in the reference. A record read at more
// than one place appears once per place.
struct Placement {
  const char* file;     // below the source root
  // The bare word between the angle brackets of `Record<...>` in the Describe signature, since
  // ScanRecords files its results under that word. Many files call theirs `Config`, so the name
  // identifies a record only together with `file`.
  const char* record;   // the record's type name in that file
  // Matched against the start of a heading line, so "Paths" also finds "## Paths (`path`)". The
  // first heading that matches wins, so this text must not also begin an earlier heading.
  const char* section;  // "## " heading of docs/configuration.md that documents it
  // Carries its own trailing dot when not empty, because prefix and key are joined with nothing
  // between them: "json." and a key "x" make "json.x".
  const char* prefix;   // dotted path of the record's dictionary, "" for the input's own keys
};

// Both tests are driven by this table. A file and record may repeat with another section or
// prefix: TLSConfig sits under "ssl." for the network, MQTT and Kafka inputs, and its keys must be
// written out in each of those sections. Two records may also share a prefix, as the two behind
// "logging." do; each is then checked for its own keys.
constexpr Placement kPlacements[] = {
    {"libtorva/paths/paths.h", "Path", "Paths", "path."},
    {"libtorva/cmd/instance/torva.h", "AgentSettings", "Agent", ""},
    {"libtorva/cmd/instance/torva.cc", "KeystoreRecord", "Agent", "keystore."},
    {"libtorva/publisher/processing/supporter.cc", "GlobalSettings", "Agent", ""},
    {"kestrup/config/config.h", "Config", "Collector", "kestrup."},
    {"kestrup/config/config.h", "Registry", "Collector", "kestrup.registry."},
    {"libtorva/cfgfile/reload.h", "DynamicConfig", "Collector", "kestrup.config.inputs."},
    {"libtorva/cfgfile/reload.h", "Reload", "Collector", "kestrup.config.inputs.reload."},
    {"kestrup/input/runner.h", "InputConfig", "Log input", ""},
    {"kestrup/input/log/config.cc", "Config", "Log input", ""},
    {"kestrup/harvester/log/config.h", "Config", "Log input", ""},
    {"libtorva/reader/readjson/config.h", "Config", "Log input", "json."},
    {"libtorva/reader/multiline/config.h", "Config", "Log input", "multiline."},
    {"kestrup/channel/outlet_factory.h", "InputOutletConfig", "Log input", ""},
    {"libtorva/reader/readjson/docker_json.h", "ContainerConfig", "Log input", "docker-json."},
    {"kestrup/input/container/input.cc", "ContainerSettings", "Container inputs", ""},
    {"kestrup/input/container/input.cc", "DockerSettings", "Container inputs", ""},
    {"kestrup/input/container/input.cc", "DockerContainers", "Container inputs", "containers."},
    {"kestrup/input/container/input.cc", "DockerCri", "Container inputs", "cri."},
    {"kestrup/inputsource/settings.cc", "TCPSettings", "Network inputs", ""},
    {"kestrup/inputsource/settings.cc", "UDPSettings", "Network inputs", ""},
    {"kestrup/inputsource/settings.cc", "UnixSettings", "Network inputs", ""},
    {"libtorva/common/transport/tls.cc", "TLSConfig", "Network inputs", "ssl."},
    {"kestrup/input/syslog/input.h", "Config", "Syslog input", ""},
    {"kestrup/inputsource/settings.cc", "UDPSettings", "Syslog input", "protocol.udp."},
    {"kestrup/inputsource/settings.cc", "TCPSettings", "Syslog input", "protocol.tcp."},
    {"kestrup/inputsource/settings.cc", "UnixSettings", "Syslog input", "protocol.unix."},
    {"libtorva/common/transport/tls.cc", "TLSConfig", "Syslog input", "protocol.tcp.ssl."},
    {"kestrup/input/redis/config.h", "Config", "Redis slow-log input", ""},
    {"kestrup/input/mqtt/config.h", "Config", "MQTT input", ""},
    {"libtorva/common/transport/tls.cc", "TLSConfig", "MQTT input", "ssl."},
    {"kestrup/input/kafka/config.h", "Config", "Kafka input", ""},
    {"kestrup/input/kafka/config.h", "FetchConfig", "Kafka input", "fetch."},
    {"kestrup/input/kafka/config.h", "RebalanceConfig", "Kafka input", "rebalance."},
    {"libtorva/common/transport/tls.cc", "TLSConfig", "Kafka input", "ssl."},
    {"libtorva/common/kafka/client_config.h", "KerberosConfig", "Kafka input", "kerberos."},
    {"vornhttp/http/settings.h", "Settings", "HTTP output", "output.http."},
    {"libtorva/outputs/console/settings.h", "Settings", "Console output", "output.console."},
    {"libtorva/outputs/fileout/settings.h", "Settings", "File output", "output.file."},
    {"libtorva/outputs/kafka/settings.h", "Settings", "Kafka output", "output.kafka."},
    {"libtorva/outputs/kafka/settings.h", "BackoffSettings", "Kafka output",
     "output.kafka.backoff."},
    {"libtorva/outputs/kafka/settings.h", "MetadataSettings", "Kafka output",
     "output.kafka.metadata."},
    {"libtorva/outputs/kafka/settings.h", "GroupedPartitionConfig", "Kafka output",
     "output.kafka.partition.random."},
    {"libtorva/outputs/kafka/settings.h", "GroupedPartitionConfig", "Kafka output",
     "output.kafka.partition.round_robin."},
    {"libtorva/outputs/kafka/settings.h", "HashPartitionConfig", "Kafka output",
     "output.kafka.partition.hash."},
    {"libtorva/common/transport/tls.cc", "TLSConfig", "Kafka output", "output.kafka.ssl."},
    {"libtorva/common/kafka/client_config.h", "KerberosConfig", "Kafka output",
     "output.kafka.kerberos."},
    {"libtorva/outputs/ferrow/settings.cc", "Settings", "Pipeline-server output", "output.ferrow."},
    {"libtorva/outputs/backoff_settings.h", "BackoffSettings", "Pipeline-server output",
     "output.ferrow.backoff."},
    {"libtorva/outputs/redis/settings.cc", "Settings", "Redis output", "output.redis."},
    {"libtorva/outputs/backoff_settings.h", "BackoffSettings", "Redis output",
     "output.redis.backoff."},
    {"libtorva/outputs/codec/json.h", "JsonSettings", "Event codecs", "codec.json."},
    {"libtorva/outputs/codec/format.h", "FormatSettings", "Event codecs", "codec.format."},
    {"libtorva/publisher/queue/memqueue/settings.h", "Settings", "Memory queue", "queue.mem."},
    {"libtorva/publisher/queue/spool/settings.h", "Settings", "Disk spool queue", "queue.spool."},
    {"libtorva/logp/config.h", "Config", "Logging", "logging."},
    {"libtorva/logp/config.h", "FileConfig", "Logging", "logging.files."},
    {"libtorva/cmd/instance/logging_settings.cc", "Settings", "Logging", "logging."},
    {"libtorva/monitoring/report/log/reporter.h", "Settings", "Logging", "logging.metrics."},
    {"libtorva/api/config.h", "Settings", "Stats endpoint", "http."},
    {"libtorva/api/config.h", "NamedPipeSettings", "Stats endpoint", "http.named_pipe."},
    {"libtorva/processors/dissect/config.h", "Config", "Processors", "dissect."},
    {"libtorva/processors/timestamp/config.h", "Config", "Processors", "timestamp."},
    {"libtorva/processors/convert/config.h", "Config", "Processors", "convert."},
    {"libtorva/processors/convert/config.h", "Field", "Processors", "convert.fields."},
    {"libtorva/processors/add_host_metadata/add_host_metadata.h", "HostSettings", "Processors",
     "add_host_metadata."},
    {"libtorva/processors/add_host_metadata/facts.h", "GeoConfig", "Processors",
     "add_host_metadata.geo."},
    {"libtorva/processors/add_host_metadata/facts.h", "GeoConfig", "Processors",
     "add_observer_metadata.geo."},
    {"libtorva/processors/add_observer_metadata/add_observer_metadata.h", "ObserverSettings",
     "Processors", "add_observer_metadata."},
    {"libtorva/processors/add_locale/add_locale.cc", "Config", "Processors", "add_locale."},
    {"libtorva/processors/add_id/add_id.cc", "Config", "Processors", "add_id."},
    {"libtorva/processors/fingerprint/fingerprint.cc", "Config", "Processors", "fingerprint."},
    {"libtorva/processors/decode_csv_fields/decode_csv_fields.cc", "CsvConfig", "Processors",
     "decode_csv_fields."},
    {"libtorva/processors/extract_array/extract_array.cc", "Config", "Processors",
     "extract_array."},
    {"libtorva/processors/urldecode/urldecode.cc", "Config", "Processors", "urldecode."},
    {"libtorva/processors/urldecode/urldecode.cc", "FromTo", "Processors", "urldecode.fields."},
    {"libtorva/processors/community_id/community_id.cc", "Config", "Processors", "community_id."},
    {"libtorva/processors/registered_domain/registered_domain.cc", "Config", "Processors",
     "registered_domain."},
    {"libtorva/processors/translate_sid/translate_sid.cc", "Config", "Processors",
     "translate_sid."},
    {"libtorva/processors/add_docker_metadata/add_docker_metadata.cc", "Settings", "Processors",
     "add_docker_metadata."},
    {"libtorva/processors/add_kubernetes_metadata/add_kubernetes_metadata.cc", "Settings",
     "Processors", "add_kubernetes_metadata."},
    {"libtorva/processors/dns/config.h", "Config", "Processors", "dns."},
    {"libtorva/processors/dns/config.h", "CacheConfig", "Processors", "dns.cacheconfig."},
    {"libtorva/processors/dns/config.h", "CacheSettings", "Processors",
     "dns.cacheconfig.success_cache."},
    {"libtorva/processors/dns/config.h", "CacheSettings", "Processors",
     "dns.cacheconfig.failure_cache."},
    {"libtorva/processors/add_cloud_metadata/add_cloud_metadata.cc", "Config", "Processors",
     "add_cloud_metadata."},
    {"libtorva/processors/add_process_metadata/add_process_metadata.cc", "Config", "Processors",
     "add_process_metadata."},
    {"libtorva/processors/script/config.h", "Config", "Processors", "script."},
};

// Reports no failure itself: a file that cannot be opened comes back as an empty string, just like
// an empty file, so a caller that cares has to test for empty(). Binary mode keeps the bytes as
// they are on disk.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// For each placement this scans the source file, looks up the record, cuts its section from the
// reference and searches that for each key. Setup problems stop the test through ASSERT, while
// missing keys are gathered so that one run can list them together. Nothing below a failed ASSERT
// runs, so keys gathered up to then are not printed.
TEST(ConfigReferenceTest, DocumentsEveryKeyOfEverySettingsRecord) {
  const std::string root = SKARVEL_SOURCE_DIR;
  const std::string doc = ReadFile(root + "/docs/configuration.md");
  // Without this check an unreadable reference would show up as a missing section at the first
  // placement, which points at the wrong cause.
  ASSERT_FALSE(doc.empty()) << "cannot read docs/configuration.md";

  std::vector<std::string> missing;
  for (const Placement& p : kPlacements) {
    // Read and scanned anew for each row, even when rows share a file: tls.cc is scanned five
    // times.
    const std::string source = ReadFile(root + "/" + p.file);
    ASSERT_FALSE(source.empty()) << "cannot read " << p.file;
    auto records = ScanRecords(source);
    auto it = records.find(p.record);
    // The comparison with end() must come first, as `it` may not be dereferenced otherwise. A
    // record whose body holds no Field call fails too, because the key loop below would have
    // nothing to compare and would pass.
    ASSERT_TRUE(it != records.end() && !it->second.keys.empty())
        << "no Describe function of " << p.record << " in " << p.file
        << "; update the placements in this test";
    // Keys that reach a record through Inline are not in `keys`, so their absence from the
    // reference would go unseen. This is an EXPECT, so the keys the record lists itself are still
    // compared.
    EXPECT_FALSE(it->second.has_inline)
        << p.record << " in " << p.file << " inlines another record; add that record here";
    const std::string section = SectionOf(doc, p.section);
    // The text from SectionOf starts with the newline that ends the heading line, so a section
    // with lines under it is not empty. Empty means that the heading is absent, or that the next
    // "## " heading or the end of the document follows at once.
    ASSERT_FALSE(section.empty()) << "docs/configuration.md has no section \"## " << p.section
                                  << "\"";
    for (const std::string& key : it->second.keys) {
      // Dots inside a key belong to it: with the prefix "queue.mem." a key scanned as "a.b"
      // becomes "queue.mem.a.b".
      const std::string full = std::string(p.prefix) + key;
      // The backticks on both sides force a whole match, so `dns.ab` does not satisfy `dns.a`.
      // Only the record's own section is searched, so a key described elsewhere in the document
      // still counts as missing.
      if (section.find("`" + full + "`") == std::string::npos) {
        missing.push_back(full + " (" + p.file + ", section \"" + p.section + "\")");
      }
    }
  }
  std::string list;
  for (const std::string& m : missing) list += "\n  " + m;
  EXPECT_TRUE(missing.empty()) << "keys missing from docs/configuration.md:" << list;
}

// A record added beside the placed ones would otherwise go unnoticed: every settings record in
// the placed files must be placed.
TEST(ConfigReferenceTest, EveryRecordInThePlacedFilesIsPlaced) {
  const std::string root = SKARVEL_SOURCE_DIR;
  std::set<std::pair<std::string, std::string>> placed;
  // A set holds a record placed several times just once: the five TLSConfig rows become one pair.
  // The file is part of the pair, since placing `Config` of one file says nothing about `Config`
  // of another.
  for (const Placement& p : kPlacements) placed.emplace(p.file, p.record);
  std::vector<std::string> unplaced;
  for (const auto& [file, record] : placed) {
    // An unreadable file scans as having no records and adds nothing here; the test above is the
    // one that reports it. The loop keeps the returned map alive, and the map owns its strings, so
    // the text from ReadFile may go once the scan is done.
    for (const auto& [name, scanned] : ScanRecords(ReadFile(root + "/" + file))) {
      // A file is scanned once per placed record in it, so a new record beside two placed ones is
      // listed twice.
      if (!placed.contains({file, name})) unplaced.push_back(file + ": " + name);
    }
  }
  std::string list;
  for (const std::string& u : unplaced) list += "\n  " + u;
  EXPECT_TRUE(unplaced.empty()) << "settings records without a place in the reference:" << list;
}

}  // namespace
}  // namespace skarvel::docs
