/*
 * Builds small registries, renders them with PrometheusText and checks the text. The first test
 * compares the whole output and so also pins the family order, while the other rendering tests
 * look for chosen lines or fragments. The gauge words are tested directly through GaugeName.
 */
#include "libtorva/monitoring/prometheus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "libtorva/monitoring/histogram.h"
#include "libtorva/monitoring/metrics.h"

namespace torva::monitoring {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// getline drops the newline, and the one that ends the text adds no empty last line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The expected text is in name order, not in the order of registration, because families are kept
// in a sorted map.
TEST(PrometheusTest, NamesTypesAndValues) {
  Registry root;
  NewUint(&root, "libtorva.output.events.acked")->Add(42);
  NewInt(&root, "libtorva.pipeline.events.active")->Set(-3);
  NewBool(&root, "kestrup.up")->Set(true);
  // No keyed namespace is passed, so this string has nowhere to appear.
  NewString(&root, "kestrup.name")->Set("left out");
  // The function reports a child key "1", which extends the path to system.load.1; as a float it
  // is a gauge whatever its name.
  NewFunc(&root, "system.load", [](Mode, Visitor& v) { ReportFloat(v, "1", 0.25); });
  NewInt(&root, "weird-name.x y")->Set(1);
  // Already ends in "total", so the expected name has the suffix once.
  NewUint(&root, "events.total")->Add(3);

  EXPECT_EQ(PrometheusText(root, {}),
            "# TYPE skarvel_events_total counter\n"
            "skarvel_events_total 3\n"
            "# TYPE skarvel_kestrup_up gauge\n"
            "skarvel_kestrup_up 1\n"
            "# TYPE skarvel_libtorva_output_events_acked_total counter\n"
            "skarvel_libtorva_output_events_acked_total 42\n"
            "# TYPE skarvel_libtorva_pipeline_events_active gauge\n"
            "skarvel_libtorva_pipeline_events_active -3\n"
            "# TYPE skarvel_system_load_1 gauge\n"
            "skarvel_system_load_1 0.25\n"
            "# TYPE skarvel_weird_name_x_y_total counter\n"
            "skarvel_weird_name_x_y_total 1\n");
}

TEST(PrometheusTest, GaugeWords) {
  for (const char* gauge : {"active", "running", "open_files", "size", "read_offset", "lag_bytes",
                            "oldest_unacked_age_seconds", "current"}) {
    EXPECT_TRUE(GaugeName(gauge)) << gauge;
  }
  // "bytes" is a counter although "lag_bytes" above is a gauge: the whole word decides, not its
  // ending.
  for (const char* counter : {"acked", "failed", "total", "bytes", "hits", "truncated"}) {
    EXPECT_FALSE(GaugeName(counter)) << counter;
  }
}

TEST(PrometheusTest, KeyedNamespacesBecomeLabels) {
  Registry root;
  for (const auto& [id, path, size] :
       {std::tuple{"native::1-2", "/var/log/a \"b\".log", 10}, {"native::3-4", "/x\\y\n", 20}}) {
    // The ids hold no dots. A dot would split an id into two levels of the tree, and "{file_id}"
    // matches just one part.
    auto file = root.NewRegistry(std::string("kestrup.harvester.files.") + id);
    NewString(file.get(), "name")->Set(path);
    // Absent from string_labels below, so it must not show up in the text.
    NewString(file.get(), "start_time")->Set("not a label");
    NewInt(file.get(), "size")->Set(size);
  }
  NewUint(&root, "processor.dns.1.cache.hits")->Add(5);
  NewUint(&root, "processor.dns.1.8_8_8_8.success")->Add(7);
  // Has three parts, fewer than the files pattern, so it stays without labels.
  NewInt(&root, "kestrup.harvester.running")->Set(2);
  // The two dns patterns both have four parts, and the one with more labels is listed first. If
  // list order decided, the cache's hits would be shown with server="cache".
  const std::vector<KeyedNamespace> keyed = {
      {"kestrup.harvester.files.{file_id}", {{"name", "file"}}},
      {"processor.dns.{processor_id}.{server}", {}},
      {"processor.dns.{processor_id}.cache", {}},
  };

  const std::string text = PrometheusText(root, keyed);
  EXPECT_THAT(
      Lines(text),
      ::testing::IsSupersetOf({
          "# TYPE skarvel_kestrup_harvester_files_size gauge",
          R"(skarvel_kestrup_harvester_files_size{file_id="native::1-2",file="/var/log/a \"b\".log"} 10)",
          R"(skarvel_kestrup_harvester_files_size{file_id="native::3-4",file="/x\\y\n"} 20)",
          R"(skarvel_processor_dns_cache_hits_total{processor_id="1"} 5)",
          R"(skarvel_processor_dns_success_total{processor_id="1",server="8_8_8_8"} 7)",
          "skarvel_kestrup_harvester_running 2",
      }));
  EXPECT_THAT(text, Not(HasSubstr("start_time")));
  // One TYPE line per family, even with a sample per key.
  size_t types = 0;
  // The superset check above would also pass with repeated lines, so the TYPE lines are counted
  // here.
  for (const std::string& line : Lines(text)) {
    if (line == "# TYPE skarvel_kestrup_harvester_files_size gauge") ++types;
  }
  EXPECT_EQ(types, 1u);
}

TEST(PrometheusTest, HistogramsAreCumulativeInSeconds) {
  Registry root;
  auto h = NewHistogram(&root, "processor.javascript.t.histogram.process_time", 4);
  // 500 and 1000 ns both fall in the 1e-06 bucket, as bounds are inclusive; 3000 ns falls in
  // 5e-06, 2 s in 2.5, and 20 s is beyond 10 and shows only in "+Inf". The sum is 22,000,004,500
  // ns, or 22.0000045 s.
  for (int64_t ns :
       std::initializer_list<int64_t>{500, 1'000, 3'000, 2'000'000'000, 20'000'000'000})
    h->Update(ns);

  // The pattern ends at the tag, so "t" becomes a label and "histogram.process_time" stays in the
  // name.
  const std::string text = PrometheusText(root, {{"processor.javascript.{tag}", {}}});
  const std::string name = "skarvel_processor_javascript_histogram_process_time_seconds";
  EXPECT_THAT(Lines(text), ::testing::IsSupersetOf({
                               "# TYPE " + name + " histogram",
                               name + R"(_bucket{tag="t",le="1e-06"} 2)",
                               name + R"(_bucket{tag="t",le="2.5e-06"} 2)",
                               name + R"(_bucket{tag="t",le="5e-06"} 3)",
                               name + R"(_bucket{tag="t",le="1"} 3)",
                               name + R"(_bucket{tag="t",le="2.5"} 4)",
                               name + R"(_bucket{tag="t",le="10"} 4)",
                               name + R"(_bucket{tag="t",le="+Inf"} 5)",
                               name + R"(_sum{tag="t"} 22.0000045)",
                               name + R"(_count{tag="t"} 5)",
                           }));
  // The sample's statistics are not written beside the buckets.
  EXPECT_THAT(text, Not(HasSubstr("p99")));
}

TEST(PrometheusTest, InfoLabelsAndNameClashes) {
  Registry root;
  // "a" sorts before "a_b" in the tree, so this value is visited first and is the one kept,
  // regardless of which was registered first.
  NewInt(&root, "a.b_c")->Set(1);
  NewInt(&root, "a_b.c")->Set(2);  // reads the same once sanitised: the first one counts
  // The labels come out sorted by key, name before version, and the quote in the value is escaped.
  const std::string text = PrometheusText(root, {}, {{"version", "9.1"}, {"name", "host\"1"}});
  EXPECT_THAT(
      text,
      HasSubstr("# TYPE skarvel_info gauge\nskarvel_info{name=\"host\\\"1\",version=\"9.1\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("skarvel_a_b_c_total 1\n"));
  EXPECT_THAT(text, Not(HasSubstr("skarvel_a_b_c_total 2")));
}

}  // namespace
}  // namespace torva::monitoring
