/*
 * Feeds raw syslog lines to NewEvent and compares the resulting fields, metadata and time stamp
 * with what is expected. Whole field maps are compared in their text form, so an unexpected extra
 * key fails a test as well. Where a message should also leave a log entry, an observer is
 * installed before the call and searched afterwards.
 */
#include "kestrup/input/syslog/event.h"

#include <gtest/gtest.h>

#include "libtorva/logp/observer.h"

namespace kestrup::input::syslog {
namespace {

using torva::common::MapStr;

// Leaves `truncated` at its default. An empty address stands for an unknown sender, for which the
// event has no `log` field.
inputsource::NetworkMetadata From(std::string addr) {
  inputsource::NetworkMetadata md;
  md.remote_addr = std::move(addr);
  return md;
}

TEST(SyslogEventTest, ParsedMessage) {
  // The priority 34 is 4 × 8 + 2, hence facility 4 and severity 2 below. The line feed at the end
  // must not appear in `message`.
  torva::Event e =
      NewEvent("<34>Oct 11 22:14:15 mymachine su[123]: 'su root' failed\n", From("192.0.2.7:514"));
  const MapStr want{
      {"event", MapStr{{"severity", 2}}},
      {"hostname", "mymachine"},
      {"log", MapStr{{"source", MapStr{{"address", "192.0.2.7:514"}}}}},
      {"message", "'su root' failed"},
      {"process", MapStr{{"pid", 123}, {"program", "su"}}},
      {"syslog", MapStr{{"facility", 4},
                        {"facility_label", "security/authorization"},
                        {"priority", 34},
                        {"severity_label", "Critical"}}},
  };
  EXPECT_EQ(e.fields.String(), want.String());
  ASSERT_TRUE(e.meta.has_value());
  EXPECT_EQ(e.meta->String(), R"({"truncated":false})");
  auto local = e.timestamp.Local();
  // The message names no year, so the first five characters, the year and its dash, are skipped
  // and the next 14 are compared. The conversion to local time is needed because the time was read
  // as local.
  EXPECT_EQ(local.String().substr(5, 14), "10-11T22:14:15");
}

TEST(SyslogEventTest, OptionalParts) {
  // No priority, a sequence number, no pid: syslog and event stay, empty.
  torva::Event e = NewEvent("7: Jan  5 12:00:00 host prog: x", From(""));
  EXPECT_EQ(e.fields.String(), R"({"event":{},"event.sequence":7,"hostname":"host","message":"x",)"
                               R"("process":{"program":"prog"},"syslog":{}})");

  // A facility beyond the table has no label.
  auto logs = torva::logp::ObserveLogs(torva::logp::Level::kDebug, {"*"});
  // 200 / 8 = 25 lies past the last facility, 23, while 200 % 8 = 0 still has a label. The single
  // word before the text is taken as the host name with its colon, so there is no program and no
  // `process`.
  torva::Event big = NewEvent("<200>Jan  5 12:00:00 host: x", From(""));
  EXPECT_EQ(big.fields.String(),
            R"({"event":{"severity":0},"hostname":"host:","message":"x",)"
            R"("syslog":{"facility":25,"priority":200,"severity_label":"Emergency"}})");
  EXPECT_TRUE(logs->WaitFor(
      [](const auto& en) {
        return en.message == "could not find facility label" &&
               en.fields["error"] == "value out of bound: 25";
      },
      std::chrono::seconds(1)));
}

TEST(SyslogEventTest, UnparsableMessagesArriveRaw) {
  auto logs = torva::logp::ObserveLogs(torva::logp::Level::kInfo);
  // The length is given explicitly because the text starts with a zero byte, at which a plain C
  // string would end.
  const std::string raw("\x00\xffgarbage Jan 05 12:00:00", 24);
  inputsource::NetworkMetadata md = From("10.0.0.1:1234");
  md.truncated = true;
  const auto before = torva::common::Time::Now();
  torva::Event e = NewEvent(raw, md);
  EXPECT_EQ(*e.fields.Find("message")->AsString(), raw);
  EXPECT_EQ(e.fields.size(), 2u);  // message and log
  EXPECT_EQ(e.meta->String(), R"({"truncated":true})");
  // The time must be that of receipt, although the raw text contains something that looks like a
  // date.
  EXPECT_GE(e.timestamp, before);
  auto entries = logs->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "can't parse event as syslog rfc3164");
  EXPECT_EQ(entries[0].severity, torva::logp::Severity::kError);
}

TEST(SyslogEventTest, Labels) {
  EXPECT_EQ(SeverityLabel(0), "Emergency");
  EXPECT_EQ(SeverityLabel(7), "Debug");
  // 8 here and 24 below are the first numbers past the ends of their tables.
  EXPECT_EQ(SeverityLabel(8), "");
  EXPECT_EQ(FacilityLabel(0), "kernel");
  EXPECT_EQ(FacilityLabel(9), "clock");
  EXPECT_EQ(FacilityLabel(10), "security/authorization");
  EXPECT_EQ(FacilityLabel(15), "clock");
  EXPECT_EQ(FacilityLabel(23), "local7");
  EXPECT_EQ(FacilityLabel(24), "");
}

}  // namespace
}  // namespace kestrup::input::syslog
