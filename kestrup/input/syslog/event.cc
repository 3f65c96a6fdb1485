/*
 * Turns one received syslog message into an event. NewEvent parses the raw text and takes one of
 * two ways: a message that does not parse is kept whole with the time of receipt, while a parsed
 * one is spread over separate fields. Both ways end by adding the network metadata. The priority
 * number is split into severity and facility, which index two label tables, and the year comes
 * from a small cache kept per thread.
 */
#include "kestrup/input/syslog/event.h"

#include <array>

#include "libtorva/logp/logger.h"

namespace kestrup::input::syslog {

using torva::common::MapStr;
using torva::common::Value;

namespace {

constexpr std::array<std::string_view, 8> kSeverityLabels = {
    "Emergency", "Alert", "Critical", "Error", "Warning", "Notice", "Informational", "Debug"};

// The position is the facility number. Labels are not unique: 4 and 10 share one, as do 9 and 15,
// so a label cannot be turned back into its number.
constexpr std::array<std::string_view, 24> kFacilityLabels = {"kernel",
                                                              "user-level",
                                                              "mail",
                                                              "system",
                                                              "security/authorization",
                                                              "syslogd",
                                                              "line printer",
                                                              "network news",
                                                              "UUCP",
                                                              "clock",
                                                              "security/authorization",
                                                              "FTP",
                                                              "NTP",
                                                              "log audit",
                                                              "log alert",
                                                              "clock",
                                                              "local0",
                                                              "local1",
                                                              "local2",
                                                              "local3",
                                                              "local4",
                                                              "local5",
                                                              "local6",
                                                              "local7"};

const torva::logp::Logger& Log() {
  static const torva::logp::Logger log("input.syslog");
  return log;
}

// The current year, looked up at most once a second per thread.
int Year() {
  // Being per thread, the cache needs no lock. The start value -1 differs from any present-day
  // time in seconds, so the first call on a thread looks the year up.
  thread_local int64_t checked = -1;
  thread_local int year = 0;
  const int64_t now = torva::common::Time::Now().UnixSeconds();
  // Tests for a difference, not for a later time, so a clock that was set back also refreshes the
  // year.
  if (now != checked) {
    year = CurrentYear();
    checked = now;
  }
  return year;
}

void AddMetadata(const inputsource::NetworkMetadata& metadata, torva::Event& event) {
  // Written for each event, also when the value is false, whereas the sender's address is left out
  // when it is unknown.
  event.meta = MapStr{{"truncated", metadata.truncated}};
  if (!metadata.remote_addr.empty()) {
    event.fields.Set("log", MapStr{{"source", MapStr{{"address", metadata.remote_addr}}}});
  }
}

}  // namespace

std::string_view SeverityLabel(int severity) {
  // The range is tested before indexing because operator[] of std::array does not check it; a
  // negative number is refused here too.
  return severity >= 0 && severity < 8 ? kSeverityLabels[severity] : std::string_view();
}

std::string_view FacilityLabel(int facility) {
  return facility >= 0 && facility < 24 ? kFacilityLabels[facility] : std::string_view();
}

torva::Event NewEvent(std::string_view raw, const inputsource::NetworkMetadata& metadata) {
  torva::Event event;
  const Message m = Parse(raw);
  if (!m.IsValid()) {
    Log().Errorw("can't parse event as syslog rfc3164", {{"message", raw}});
    event.timestamp = torva::common::Time::Now();
    // The text is stored exactly as received: line feeds at its end are not removed on this path,
    // and no `syslog` or `event` field is added.
    event.fields.Set("message", std::string(raw));
    AddMetadata(metadata, event);
    return event;
  }
  // An RFC 3164 time stamp carries no year, so the current one is supplied.
  event.timestamp = m.Timestamp(Year());

  // Only the view is shortened here; the text is copied once, when the field is set.
  std::string_view message = m.message;
  while (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  event.fields.Set("message", std::string(message));
  if (!m.hostname.empty()) event.fields.Set("hostname", std::string(m.hostname));

  MapStr process;
  // A pid of zero or below counts as absent. If the program is missing too, `process` stays empty
  // and is left out of the event.
  if (m.pid > 0) process.Set("pid", m.pid);
  if (!m.program.empty()) process.Set("program", std::string(m.program));
  if (!process.empty()) event.fields.Set("process", std::move(process));

  MapStr syslog, ev;
  if (m.priority >= 0) {
    // The priority is facility × 8 + severity. For example, 165 gives 165 % 8 = 5, "Notice", and
    // 165 / 8 = 20, "local4".
    const int severity = m.priority % 8;
    const int facility = m.priority / 8;
    syslog.Set("priority", m.priority);
    ev.Set("severity", severity);
    if (auto label = SeverityLabel(severity); !label.empty()) {
      syslog.Set("severity_label", std::string(label));
    } else {
      Log().Debugw("could not find severity label",
                   {{"error", "value out of bound: " + std::to_string(severity)}});
    }
    syslog.Set("facility", facility);
    // The priority has no upper limit here, so the facility can lie beyond the table: 192 gives
    // 24. The number is then kept in the event, and only the label is missing.
    if (auto label = FacilityLabel(facility); !label.empty()) {
      syslog.Set("facility_label", std::string(label));
    } else {
      Log().Debugw("could not find facility label",
                   {{"error", "value out of bound: " + std::to_string(facility)}});
    }
  }
  event.fields.Set("syslog", std::move(syslog));
  event.fields.Set("event", std::move(ev));
  // One key holding a dot, beside (not inside) `event`.
  if (m.sequence != -1) event.fields.Set("event.sequence", m.sequence);
  AddMetadata(metadata, event);
  return event;
}

}  // namespace kestrup::input::syslog
