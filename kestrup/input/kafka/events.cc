/*
 * Turns one record view into the parts its events are built from: the shared field map, the time
 * stamp and the message texts. The three functions keep no state and do not call each other. The
 * protocol version decides which fields and which time may be used, whatever the record itself
 * carries.
 */
#include "kestrup/input/kafka/events.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace kestrup::input::kafka {

using torva::common::MapStr;
using torva::common::Time;
using torva::common::Value;

MapStr KafkaFields(const RecordView& r, const torva::common::kafka::Version& version) {
  MapStr m;
  (void)m.Put("topic", Value(r.topic));
  (void)m.Put("partition", Value(r.partition));
  (void)m.Put("offset", Value(r.offset));
  (void)m.Put("key", Value(r.key));
  // A stamp of 0 counts as none here, and value_or also guards the dereference below. Milliseconds
  // become nanoseconds: 1600000000123 gives 1600000000123000000.
  if (version.HasTimestamps() && r.log_append_time && r.timestamp_ms.value_or(0) != 0) {
    (void)m.Put("block_timestamp", Value(Time::FromUnixNanos(*r.timestamp_ms * 1'000'000)));
  }
  if (version.HasHeaders()) {
    std::vector<std::string> headers;
    headers.reserve(r.headers.size());
    for (const auto& [key, value] : r.headers) {
      std::string text(key);
      // Only the key is rewritten, so the first ": " in the text always ends the key, while colons
      // in the value stay: "a:b" with "v:w" becomes "a_b: v:w".
      for (char& c : text) {
        if (c == ':') c = '_';
      }
      text += ": ";
      text += value;
      headers.push_back(std::move(text));
    }
    (void)m.Put("headers", Value::Strings(headers));
  }
  return m;
}

Time EventTime(const RecordView& r, const torva::common::kafka::Version& version, Time received) {
  if (!version.HasTimestamps() || !r.timestamp_ms.has_value()) return received;
  return Time::FromUnixNanos(*r.timestamp_ms * 1'000'000);
}

std::vector<std::string> Messages(std::string_view value, const std::string& expand_field,
                                  const torva::logp::Logger& log) {
  std::vector<std::string> out;
  if (expand_field.empty()) {
    out.emplace_back(value);
    return out;
  }
  auto fail = [&](const std::string& why) {
    log.Errorw(fmt::format("Kafka desirializing multiple messages using the group object {}",
                           expand_field),
               {{"error", why}});
  };
  // With exceptions off, a syntax error yields a discarded value, which has to be ruled out before
  // the type checks.
  nlohmann::json doc = nlohmann::json::parse(value, nullptr, false);
  if (doc.is_discarded()) {
    fail("the record is not valid JSON");
    return out;
  }
  if (!doc.is_object()) {
    fail("the record is not a JSON object");
    return out;
  }
  auto it = doc.find(expand_field);
  // A null member is treated like a missing one: no message and nothing logged.
  if (it == doc.end() || it->is_null()) return out;
  if (!it->is_array()) {
    fail(fmt::format("the member {} is not a list", expand_field));
    return out;
  }
  out.reserve(it->size());
  for (const nlohmann::json& element : *it) {
    // dump() throws on text that is not valid UTF-8. That costs only the one element, and the log
    // text replaces bad bytes so that it cannot throw for the same reason.
    try {
      out.push_back(element.dump());
    } catch (const nlohmann::json::exception& e) {
      log.Errorw(
          fmt::format("Kafka serializing message {}",
                      element.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)),
          {{"error", e.what()}});
    }
  }
  return out;
}

}  // namespace kestrup::input::kafka
