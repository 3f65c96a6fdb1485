/*
 * Runs the timestamp processor from its settings text to the resulting event. The fixture
 * registers it in a registry of its own, and Build passes the settings through the general
 * processor list, so config errors carry full paths. RunCases handles settings whose target is the
 * event's timestamp and checks error, timestamp and untouched fields. Other targets, layout
 * explanations and construction errors have tests of their own.
 */
#include "libtorva/processors/timestamp/timestamp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libtorva/common/json_decoder.h"
#include "libtorva/processors/processors.h"

namespace torva::processors::timestamp {
namespace {

using common::MapStr;
using common::Time;
using common::Value;

class TimestampTest : public ::testing::Test {
 protected:
  // The test framework makes a new fixture object per test, so registering here never meets an
  // earlier registration.
  void SetUp() override { ASSERT_TRUE(Register(registry_).ok()); }

  // The settings are spliced into a `processors` list with one entry, hence paths such as
  // `processors.0.timestamp.field` in the errors. A text that is not valid config is a test
  // mistake and is reported here, while an error from building the processor goes back to the
  // caller to be checked.
  platform::Result<std::shared_ptr<Processor>> Build(const std::string& settings) {
    auto config = cfg::NewConfigFrom("processors: [{timestamp: " + settings + "}]");
    EXPECT_TRUE(config.ok()) << settings << ": " << config.status().message();
    if (!config.ok()) return config.status();
    auto list = NewFromConfig(config->Child("processors").value(), registry_);
    if (!list.ok()) return list.status();
    // The list was built from a single entry, so index 0 is the processor under test.
    return (*list)->List().at(0);
  }

  // Decoding errors are reported but not fatal; the caller then goes on with whatever was decoded.
  static MapStr Fields(const std::string& json) {
    MapStr m;
    common::JsonDecoder decoder;
    platform::Status st = decoder.DecodeObject(json, &m);
    EXPECT_TRUE(st.ok()) << json << ": " << st.message();
    return m;
  }

  // One run against a fresh event. `timestamp` is given without the JSON quotes, which RunCases
  // adds.
  struct Case {
    std::string settings;
    std::string in;         // event fields as JSON
    std::string timestamp;  // the event's timestamp afterwards, as JSON text
    std::string error;      // "" for none
  };

  // Fits only settings that leave `target_field` at its default, because the fields must come out
  // unchanged.
  void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      auto p = Build(c.settings);
      ASSERT_TRUE(p.ok()) << c.settings << ": " << p.status().message();
      torva::Event event;
      event.fields = Fields(c.in);
      // Taken before the run, since the event is moved into it and cannot be read afterwards.
      const std::string fields_before = event.fields.String();
      RunResult r = (*p)->Run(std::move(event));
      EXPECT_EQ(r.error.message(), c.error) << c.settings << " on " << c.in;
      // The event must come back even when the case expects an error.
      ASSERT_TRUE(r.event.has_value());
      EXPECT_EQ(r.event->timestamp.ToJSON(), "\"" + c.timestamp + "\"")
          << c.settings << " on " << c.in;
      EXPECT_EQ(r.event->fields.String(), fields_before) << c.settings;
    }
  }

  Registry registry_;
};

// The timestamp of an event that nobody has set. Seeing it after a run shows that a failed or
// ignored parse wrote nothing.
constexpr const char* kEpoch = "1970-01-01T00:00:00.000Z";

TEST_F(TimestampTest, UnixSecondsAndMilliseconds) {
  RunCases({
      {"{field: ts, layouts: [UNIX]}", R"({"ts":1591000000})", "2020-06-01T08:26:40.000Z", ""},
      {"{field: ts, layouts: [UNIX]}", R"({"ts":"1591000000"})", "2020-06-01T08:26:40.000Z", ""},
      {"{field: ts, layouts: [UNIX]}", R"({"ts":"1591000000.5"})", "2020-06-01T08:26:40.500Z", ""},
      {"{field: ts, layouts: [UNIX]}", R"({"ts":1591000000.25})", "2020-06-01T08:26:40.250Z", ""},
      {"{field: ts, layouts: [UNIX]}", R"({"ts":-1.5})", "1969-12-31T23:59:58.500Z", ""},
      {"{field: ts, layouts: [UNIX]}", R"({"ts":"abc"})", kEpoch,
       "failed parsing time field ts='abc'"},
      {"{field: ts, layouts: [UNIX_MS]}", R"({"ts":1591000000123})", "2020-06-01T08:26:40.123Z",
       ""},
      {"{field: ts, layouts: [UNIX_MS]}", R"({"ts":"1591000000123.9"})", "2020-06-01T08:26:40.123Z",
       ""},
      {"{field: ts, layouts: [UNIX_MS]}", R"({"ts":-1})", "1969-12-31T23:59:59.999Z", ""},
  });
}

// The zone shifts values without an offset: noon in Berlin is 11:00 UTC in December. A boolean is
// refused by the layout for its type but still appears as text in the message, and `a.ts` reaches
// into a nested map.
TEST_F(TimestampTest, LayoutsZonesAndFailures) {
  RunCases({
      {"{field: ts, layouts: ['2006-01-02 15:04:05'], timezone: '+0200'}",
       R"({"ts":"2020-06-01 12:00:00"})", "2020-06-01T10:00:00.000Z", ""},
      {"{field: ts, layouts: ['2006-01-02 15:04:05'], timezone: Europe/Berlin}",
       R"({"ts":"2020-12-01 12:00:00"})", "2020-12-01T11:00:00.000Z", ""},
      // The first layout that fits wins.
      {"{field: ts, layouts: ['2006-01-02', '02/01/2006', UNIX]}", R"({"ts":"01/06/2020"})",
       "2020-06-01T00:00:00.000Z", ""},
      {"{field: ts, layouts: ['2006-01-02', UNIX]}", R"({"ts":1591000000})",
       "2020-06-01T08:26:40.000Z", ""},
      {"{field: ts, layouts: ['2006-01-02', '02/01/2006']}", R"({"ts":"June 1"})", kEpoch,
       "failed parsing time field ts='June 1'"},
      {"{field: ts, layouts: ['2006-01-02']}", R"({"ts":true})", kEpoch,
       "failed parsing time field ts='true'"},
      {"{field: a.ts, layouts: ['2006-01-02']}", R"({"a":{"ts":"2020-06-01"}})",
       "2020-06-01T00:00:00.000Z", ""},
  });
}

// In `x.ts` with `x` an integer the path is blocked, not absent, so `ignore_missing` still reports
// it and only `ignore_failure` silences it. With either option the timestamp stays as it was.
TEST_F(TimestampTest, MissingFieldsAndIgnoredFailures) {
  RunCases({
      {"{field: ts, layouts: [UNIX]}", R"({"x":1})", kEpoch,
       "failed to get time field ts: key not found"},
      {"{field: ts, layouts: [UNIX], ignore_missing: true}", R"({"x":1})", kEpoch, ""},
      // Only a missing key is ignored as missing.
      {"{field: x.ts, layouts: [UNIX], ignore_missing: true}", R"({"x":1})", kEpoch,
       "failed to get time field x.ts: expected map but type is int64"},
      {"{field: x.ts, layouts: [UNIX], ignore_failure: true}", R"({"x":1})", kEpoch, ""},
      {"{field: ts, layouts: [UNIX], ignore_failure: true}", R"({"ts":"abc"})", kEpoch, ""},
  });
}

// Calls the Parser directly, because the error a processor returns leaves the causes out.
TEST_F(TimestampTest, ExplainsEachLayout) {
  Parser parser({"2006-01-02", "UNIX", "15:04"}, Zone());
  ParseError e = parser.Explain("ts", Value("June 1"));
  EXPECT_EQ(e.Text(), "failed parsing time field ts='June 1'");
  EXPECT_EQ(e.Detailed(),
            "failed parsing time field ts='June 1': failed using layout [2006-01-02] cannot parse "
            "[June 1] as [2006]; could not parse time field as int or float; failed using layout "
            "[15:04] cannot parse [June 1] as [15]");
  // The two text layouts refuse an integer for its type and UNIX accepts 5, which leaves two
  // causes for three layouts.
  ParseError typed = parser.Explain("ts", Value(int64_t{5}));
  ASSERT_EQ(typed.causes.size(), 2u);  // UNIX takes the integer
  Parser layouts_only({"2006-01-02"}, Zone());
  EXPECT_EQ(layouts_only.Explain("ts", Value(int64_t{5})).causes,
            std::vector<std::string>{"unexpected type int64 for time field"});
}

// Goes through the cases RunCases cannot express: another target, a source that holds an instant
// already, the event's own timestamp as source, and a write that fails.
TEST_F(TimestampTest, TargetsAndInstants) {
  auto p = Build("{field: ts, layouts: ['2006-01-02T15:04:05Z07:00'], target_field: parsed}");
  ASSERT_TRUE(p.ok()) << p.status().message();
  torva::Event event;
  event.fields = Fields(R"({"ts":"2020-06-01T12:00:00+02:00"})");
  RunResult r = (*p)->Run(std::move(event));
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.event->fields.String(),
            R"({"parsed":"2020-06-01T10:00:00.000Z","ts":"2020-06-01T12:00:00+02:00"})");
  // The printed fields cannot tell an instant from equal text, so the stored type is checked as
  // well.
  ASSERT_NE(r.event->fields.Find("parsed")->AsTime(), nullptr);
  EXPECT_EQ(r.event->fields.Find("parsed")->AsTime()->OffsetSeconds(), 0);

  // A field that holds an instant already is copied in UTC without parsing.
  p = Build("{field: t, layouts: [nothing-fits]}");
  ASSERT_TRUE(p.ok());
  torva::Event timed;
  // Noon at an offset of 7200 s plus 5'000'000 ns must come out as 10:00:00.005 UTC. The layout
  // fits no such value, so success shows that it was not consulted.
  timed.fields.Set("t", Value(Time::FromCivil(2020, 6, 1, 12, 0, 0, 5'000'000, 7200)));
  r = (*p)->Run(std::move(timed));
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.event->timestamp.ToJSON(), "\"2020-06-01T10:00:00.005Z\"");
  EXPECT_EQ(r.event->timestamp.OffsetSeconds(), 0);

  // The event's timestamp as the source, a field as the target.
  p = Build("{field: '@timestamp', layouts: [UNIX], target_field: copy}");
  ASSERT_TRUE(p.ok());
  torva::Event own;
  own.timestamp = Time::FromUnix(1591000000);
  r = (*p)->Run(std::move(own));
  // The fields were empty before, so `copy` is the only entry.
  EXPECT_EQ(r.event->fields.String(), R"({"copy":"2020-06-01T08:26:40.000Z"})");

  // A target that cannot be written.
  p = Build("{field: ts, layouts: [UNIX], target_field: a.b}");
  ASSERT_TRUE(p.ok());
  torva::Event blocked;
  // `a` holds a string, so `a.b` cannot be created under it. The value 1 itself parses, and the
  // write error comes back without a prefix.
  blocked.fields = Fields(R"({"ts":1,"a":"x"})");
  r = (*p)->Run(std::move(blocked));
  EXPECT_EQ(r.error.message(), "expected map but type is string");
}

// String lists the settings in effect, defaults included: without `target_field` and `timezone`
// they read `@timestamp` and `UTC`.
TEST_F(TimestampTest, Building) {
  auto p = Build("{field: ts, layouts: ['2006-01-02', UNIX], timezone: Europe/Berlin}");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)->String(),
            "timestamp=[field=ts, target_field=@timestamp, timezone=Europe/Berlin, "
            "layouts=[2006-01-02 UNIX]]");
  p = Build("{field: ts, layouts: [UNIX]}");
  EXPECT_EQ((*p)->String(),
            "timestamp=[field=ts, target_field=@timestamp, timezone=UTC, layouts=[UNIX]]");

  // A sample has to fit one layout, not each of them: the first is read by the text layout, the
  // second by UNIX.
  EXPECT_TRUE(Build("{field: ts, layouts: ['Jan _2 15:04:05', UNIX], test: ['Jun  1 08:05:09', "
                    "'1591000000'], id: t1}")
                  .ok());
  // In the last case the first sample parses and the second does not, so one bad sample is enough
  // to refuse the settings. Unlike a run-time error, this message includes the cause from each
  // layout.
  const std::pair<std::string, std::string> bad[] = {
      {"{layouts: [UNIX]}",
       "failed to unpack the timestamp configuration: missing required field accessing "
       "'processors.0.timestamp.field'"},
      {"{field: ts}",
       "failed to unpack the timestamp configuration: missing required field accessing "
       "'processors.0.timestamp.layouts'"},
      {"{field: ts, layouts: [UNIX], timezone: Mars/Base}",
       "failed to load timezone: unknown location Mars/Base"},
      {"{field: ts, layouts: ['2006-01-02'], test: ['2020-06-01', '06/01/2020']}",
       "failed to parse test timestamp: failed parsing time field ts='06/01/2020': failed using "
       "layout [2006-01-02] cannot parse [06/01/2020] as [2006]"},
  };
  for (const auto& [settings, error] : bad) {
    auto built = Build(settings);
    ASSERT_FALSE(built.ok()) << settings;
    EXPECT_EQ(built.status().message(), error) << settings;
  }
}

}  // namespace
}  // namespace torva::processors::timestamp
