// Parsing a realistic kestrup.yml and unpacking it into settings records, the way the agent does
// at start-up.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "libtorva/cfg/config.h"

namespace {

#include "bench/cfg/kestrup_yml.inc"

using std::chrono::nanoseconds;
using torva::cfg::Record;

// Times the way from one YAML text held in memory to typed settings, and the parsing step alone
// for comparison. Each record pairs member initializers with a static Describe that binds key
// names to members, and the records nest: AgentSettings holds the inputs and logging, and an input
// may hold JSON and multiline blocks. Unpacking goes in two stages, since the output and queue
// sections stay generic in AgentSettings and are unpacked into HttpSettings and QueueSettings
// afterwards.
struct JsonSettings {
  bool keys_under_root = false;
  bool add_error_key = false;
  std::string message_key;
  // Describe is static and hands over pointers to members, so one description fits any instance.
  // The string is the only link between a key and its member: renaming the member leaves the
  // configuration format alone, changing the string does not.
  static void Describe(Record<JsonSettings>& r) {
    r.Field("keys_under_root", &JsonSettings::keys_under_root);
    r.Field("add_error_key", &JsonSettings::add_error_key);
    r.Field("message_key", &JsonSettings::message_key);
  }
};

struct MultilineSettings {
  torva::cfg::Regexp pattern;
  bool negate = false;
  std::string match;
  int max_lines = 500;
  // The duration converts implicitly and without loss to nanoseconds: 5 s is held as
  // 5,000,000,000.
  nanoseconds timeout = std::chrono::seconds(5);
  static void Describe(Record<MultilineSettings>& r) {
    // The optional third argument of Field is a constraint on the value, kept beside the binding
    // instead of in code that runs after unpacking.
    r.Field("pattern", &MultilineSettings::pattern, "required");
    r.Field("negate", &MultilineSettings::negate);
    r.Field("match", &MultilineSettings::match, "required");
    r.Field("max_lines", &MultilineSettings::max_lines, "positive");
    r.Field("timeout", &MultilineSettings::timeout, "positive");
  }
};

struct InputSettings {
  std::string type;
  bool enabled = true;
  std::vector<std::string> paths;
  std::vector<torva::cfg::Regexp> exclude_files;
  std::vector<torva::cfg::Regexp> include_lines;
  nanoseconds scan_frequency = std::chrono::seconds(10);
  nanoseconds close_inactive = std::chrono::minutes(5);
  int harvester_buffer_size = 16384;
  // The shift counts in binary units: 10 << 20 is 10 * 1,048,576 = 10,485,760 bytes.
  torva::cfg::ByteSize max_bytes{10 << 20};
  std::string encoding = "plain";
  // An empty optional tells an input without this block from one whose block holds just the
  // initial values, which a plain JsonSettings member could not do.
  std::optional<JsonSettings> json;
  std::optional<MultilineSettings> multiline;
  std::map<std::string, std::string> fields;
  std::vector<std::string> tags;
  // Processors stay as generic Config objects, so this benchmark does not include the cost of
  // unpacking them into types of their own.
  std::vector<torva::cfg::Config> processors;
  static void Describe(Record<InputSettings>& r) {
    r.Field("type", &InputSettings::type, "required");
    r.Field("enabled", &InputSettings::enabled);
    r.Field("paths", &InputSettings::paths, "required");
    r.Field("exclude_files", &InputSettings::exclude_files);
    r.Field("include_lines", &InputSettings::include_lines);
    r.Field("scan_frequency", &InputSettings::scan_frequency, "min=0s");
    r.Field("close_inactive", &InputSettings::close_inactive);
    r.Field("harvester_buffer_size", &InputSettings::harvester_buffer_size, "min=1");
    r.Field("max_bytes", &InputSettings::max_bytes, "nonzero");
    r.Field("encoding", &InputSettings::encoding);
    r.Field("json", &InputSettings::json);
    r.Field("multiline", &InputSettings::multiline);
    r.Field("fields", &InputSettings::fields);
    r.Field("tags", &InputSettings::tags);
    r.Field("processors", &InputSettings::processors);
  }
};

struct HttpSettings {
  std::string url;
  std::string app_id;
  std::string token;
  int compression_level = 6;
  int batch_size = 2048;
  int workers = 10;
  nanoseconds timeout = std::chrono::seconds(90);
  nanoseconds backoff_init = std::chrono::seconds(1);
  nanoseconds backoff_max = std::chrono::seconds(60);
  static void Describe(Record<HttpSettings>& r) {
    r.Field("url", &HttpSettings::url, "required");
    r.Field("app_id", &HttpSettings::app_id);
    r.Field("token", &HttpSettings::token);
    r.Field("compression_level", &HttpSettings::compression_level, "min=0, max=9");
    r.Field("batch_size", &HttpSettings::batch_size, "positive");
    r.Field("workers", &HttpSettings::workers, "min=1");
    r.Field("timeout", &HttpSettings::timeout, "positive");
    // The key is dotted while the member is flat, so the two backoff settings need no record of
    // their own.
    r.Field("backoff.init", &HttpSettings::backoff_init);
    r.Field("backoff.max", &HttpSettings::backoff_max);
  }
};

struct QueueSettings {
  int events = 4096;
  int flush_min_events = 2048;
  nanoseconds flush_timeout = std::chrono::seconds(1);
  static void Describe(Record<QueueSettings>& r) {
    r.Field("events", &QueueSettings::events, "min=32");
    r.Field("flush.min_events", &QueueSettings::flush_min_events, "min=0");
    r.Field("flush.timeout", &QueueSettings::flush_timeout);
  }
};

struct LoggingSettings {
  std::string level = "info";
  bool to_files = true;
  std::string path;
  std::string name;
  int keepfiles = 7;
  // The leading zero makes this octal: 0600 is read and write for the owner alone, and a plain 600
  // would set other bits.
  torva::cfg::FileMode permissions{0600};
  torva::cfg::ByteSize rotate{10 << 20};
  bool metrics_enabled = true;
  nanoseconds metrics_period = std::chrono::seconds(30);
  static void Describe(Record<LoggingSettings>& r) {
    r.Field("level", &LoggingSettings::level);
    r.Field("to_files", &LoggingSettings::to_files);
    r.Field("files.path", &LoggingSettings::path);
    r.Field("files.name", &LoggingSettings::name);
    r.Field("files.keepfiles", &LoggingSettings::keepfiles, "min=2, max=1024");
    r.Field("files.permissions", &LoggingSettings::permissions);
    r.Field("files.rotateeverybytes", &LoggingSettings::rotate, "min=1");
    r.Field("metrics.enabled", &LoggingSettings::metrics_enabled);
    r.Field("metrics.period", &LoggingSettings::metrics_period, "nonzero");
  }
};

struct AgentSettings {
  std::vector<InputSettings> inputs;
  nanoseconds registry_flush{0};
  nanoseconds shutdown_timeout{0};
  // Output and queue are held as namespaces because the record that fits their contents is picked
  // later, by the caller.
  torva::cfg::ConfigNamespace output;
  torva::cfg::ConfigNamespace queue;
  std::vector<torva::cfg::Config> processors;
  LoggingSettings logging;
  static void Describe(Record<AgentSettings>& r) {
    r.Field("kestrup.inputs", &AgentSettings::inputs);
    r.Field("kestrup.registry.flush", &AgentSettings::registry_flush);
    r.Field("kestrup.shutdown_timeout", &AgentSettings::shutdown_timeout);
    r.Field("output", &AgentSettings::output);
    r.Field("queue", &AgentSettings::queue);
    r.Field("processors", &AgentSettings::processors);
    r.Field("logging", &AgentSettings::logging);
  }
};

void BM_ParseAndUnpack(benchmark::State& state) {
  for (auto _ : state) {
    platform::Result<torva::cfg::Config> cfg =
        torva::cfg::NewConfigWithYAML(kKestrupYml, "kestrup.yml");
    if (!cfg.ok()) {
      state.SkipWithError(cfg.status().message().c_str());
      return;
    }
    // The records are built inside the loop, so each pass starts from the member initializers with
    // empty containers, and building and destroying them is part of the measured time.
    AgentSettings agent;
    HttpSettings http;
    QueueSettings queue;
    platform::Status st = cfg->Unpack(&agent);
    // agent must be unpacked first, because output and queue are filled by that call. Each later
    // step runs only while st is ok, so st keeps the first error.
    if (st.ok()) st = agent.output.Config().Unpack(&http);
    if (st.ok()) st = agent.queue.Config().Unpack(&queue);
    // Checks the result as well as the status. The inputs vector starts empty, so a size of 6 can
    // only come from the parsed text.
    if (!st.ok() || agent.inputs.size() != 6 || http.workers != 10) {
      state.SkipWithError(st.ok() ? "unexpected settings" : st.message().c_str());
      return;
    }
    benchmark::DoNotOptimize(agent);
    benchmark::DoNotOptimize(http);
    benchmark::DoNotOptimize(queue);
  }
}
BENCHMARK(BM_ParseAndUnpack)->Unit(benchmark::kMicrosecond);

// Repeats the first step of BM_ParseAndUnpack on the same text, so the difference between the two
// times is roughly what unpacking costs.
void BM_ParseOnly(benchmark::State& state) {
  for (auto _ : state) {
    platform::Result<torva::cfg::Config> cfg =
        torva::cfg::NewConfigWithYAML(kKestrupYml, "kestrup.yml");
    benchmark::DoNotOptimize(cfg);
  }
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
