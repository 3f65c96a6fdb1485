// The events of a record: the `kafka` fields by protocol version and the expansion of JSON lists.
#include "kestrup/input/kafka/events.h"

#include <gtest/gtest.h>

#include "libtorva/logp/observer.h"

namespace kestrup::input::kafka {
namespace {

using torva::common::Time;
using torva::common::kafka::ParseVersion;
using torva::common::kafka::Version;

Version V(const char* name) { return *ParseVersion(name); }

RecordView Sample() {
  RecordView r;
  r.topic = "logs";
  r.partition = 3;
  r.offset = 1234567890123;
  r.key = "k1";
  r.value = "hello";
  r.timestamp_ms = 1'600'000'000'123;
  r.headers = {{"a:b", "c"}, {"plain", "v:w"}, {"empty", ""}};
  return r;
}

std::string JSON(const torva::common::MapStr& m) { return m.String(); }
bool Has(const torva::common::MapStr& m, std::string_view key) {
  auto r = m.HasKey(key);
  return r.ok() && *r;
}

TEST(KafkaEventsTest, FieldsFollowTheProtocolVersion) {
  const RecordView r = Sample();
  const Time received = Time::FromUnix(1'700'000'000);
  // 0.11 and later: headers with ':' in keys made '_'; the record's time.
  auto m = KafkaFields(r, V("1.0.0"));
  EXPECT_EQ(JSON(m),
            R"({"headers":["a_b: c","plain: v:w","empty: "],"key":"k1","offset":1234567890123,)"
            R"("partition":3,"topic":"logs"})");
  EXPECT_EQ(EventTime(r, V("0.10.0.0"), received).UnixNanos(), 1'600'000'000'123'000'000);
  // 0.10: the record's time, no headers.
  m = KafkaFields(r, V("0.10.2.1"));
  EXPECT_FALSE(Has(m, "headers"));
  // 0.9: the time of receipt, no headers.
  m = KafkaFields(r, V("0.9"));
  EXPECT_EQ(JSON(m), R"({"key":"k1","offset":1234567890123,"partition":3,"topic":"logs"})");
  EXPECT_EQ(EventTime(r, V("0.9"), received).UnixSeconds(), 1'700'000'000);
  // A record without a time stamp gets the time of receipt whatever the version.
  RecordView untimed = r;
  untimed.timestamp_ms.reset();
  EXPECT_EQ(EventTime(untimed, V("2"), received).UnixSeconds(), 1'700'000'000);
  // No headers at all: an empty list; no key: an empty text.
  RecordView bare = r;
  bare.headers.clear();
  bare.key = {};
  m = KafkaFields(bare, V("2"));
  EXPECT_EQ(JSON(m),
            R"({"headers":[],"key":"","offset":1234567890123,"partition":3,"topic":"logs"})");
}

TEST(KafkaEventsTest, BlockTimestampOnlyForBrokerStampedRecords) {
  RecordView r = Sample();
  EXPECT_FALSE(Has(KafkaFields(r, V("1.0.0")), "block_timestamp"));
  r.log_append_time = true;
  auto m = KafkaFields(r, V("1.0.0"));
  auto ts = m.GetValue("block_timestamp");
  ASSERT_TRUE(ts.ok());
  ASSERT_NE((*ts)->AsTime(), nullptr);
  EXPECT_EQ((*ts)->AsTime()->UnixNanos(), 1'600'000'000'123'000'000);
  EXPECT_FALSE(Has(KafkaFields(r, V("0.9")), "block_timestamp"));
  r.timestamp_ms = 0;
  EXPECT_FALSE(Has(KafkaFields(r, V("1.0.0")), "block_timestamp"));
}

TEST(KafkaEventsTest, ExpandsTheNamedList) {
  auto logs = torva::logp::ObserveLogs();
  const torva::logp::Logger log("kafka input");
  const struct {
    std::string value;
    std::vector<std::string> messages;
    bool logged;
  } cases[] = {
      {R"({"records":[{"a":1},{"b":2}]})", {R"({"a":1})", R"({"b":2})"}, false},
      // Compact text, keys in order; other members do not matter.
      {R"({"id": 7, "records": [ {"z": [1, 2], "a": "x y"}, 3, "s", null ]})",
       {R"({"a":"x y","z":[1,2]})", "3", R"("s")", "null"},
       false},
      {R"({"records":[]})", {}, false},
      {R"({"other":[1]})", {}, false},
      {R"({"records":null})", {}, false},
      {R"({"records":{"a":1}})", {}, true},
      {R"([1,2])", {}, true},
      {"not json", {}, true},
  };
  for (const auto& c : cases) {
    const size_t before = logs->Entries().size();
    EXPECT_EQ(Messages(c.value, "records", log), c.messages) << c.value;
    bool logged = false;
    const auto entries = logs->Entries();
    for (size_t i = before; i < entries.size(); ++i) {
      if (entries[i].message ==
              "Kafka desirializing multiple messages using the group object "
              "records" &&
          entries[i].severity == torva::logp::Severity::kError) {
        logged = true;
      }
    }
    EXPECT_EQ(logged, c.logged) << c.value;
  }
  // Without the setting the value is the one message, JSON or not.
  EXPECT_EQ(Messages("not json", "", log), std::vector<std::string>{"not json"});
  EXPECT_EQ(Messages("", "", log), std::vector<std::string>{""});
}

}  // namespace
}  // namespace kestrup::input::kafka
