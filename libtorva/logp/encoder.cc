/*
 * Turns one log record into a single line of text or JSON. Encode picks the layout, and both
 * encoders take the timestamp from FormatTime and the merged fields from Fields, so field order is
 * the same in either layout. The only outside state is the process time zone, which FormatTime
 * reads through localtime_r.
 */
#include "libtorva/logp/encoder.h"

#include <fmt/format.h>

#include <ctime>

namespace torva::logp {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kUcxVersion = "1.5.0";

// Indent -1 selects the compact form, and JSON escapes line breaks inside strings, so the result
// never spans lines.
std::string Dump(const Json& j) {
  // Invalid UTF-8 in messages or fields must not fail the record.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Fields are set by key: a repeated key keeps its first position but takes the later value, so
// context a=1 followed by record a=2 gives {"a":2}. With ucx an error field goes under "error"
// whatever its own key is.
void AddField(Json* out, const Field& f, bool ucx) {
  if (ucx && f.is_error) {
    (*out)["error"] = Json{{"message", f.value}};
  } else {
    (*out)[f.key] = f.value;
  }
}

Json Fields(const Entry& entry, bool ucx) {
  Json fields = Json::object();
  if (ucx) fields["ucx.version"] = kUcxVersion;
  for (const Field& f : entry.context) AddField(&fields, f, ucx);
  for (const Field& f : entry.fields) AddField(&fields, f, ucx);
  return fields;
}

std::string EncodeText(const Entry& entry, bool ucx) {
  std::string line = FormatTime(entry.time);
  line += '\t';
  line += SeverityUpper(entry.severity);
  if (!entry.logger.empty()) {
    line += "\t[";
    line += entry.logger;
    line += ']';
  }
  if (!entry.caller_file.empty()) {
    line += '\t';
    line += fmt::format("{}:{}", entry.caller_file, entry.caller_line);
  }
  line += '\t';
  line += entry.message;
  Json fields = Fields(entry, ucx);
  // Without ucx and without fields the object is empty, and the line ends right after the message
  // with no trailing tab. With ucx the version entry keeps it non-empty.
  if (!fields.empty()) {
    line += '\t';
    line += Dump(fields);
  }
  line += '\n';
  return line;
}

std::string EncodeJson(const Entry& entry, bool ucx) {
  Json record = Json::object();
  record[ucx ? "log.level" : "level"] = SeverityLower(entry.severity);
  record[ucx ? "@timestamp" : "timestamp"] = FormatTime(entry.time);
  if (!entry.logger.empty()) record[ucx ? "log.logger" : "logger"] = entry.logger;
  if (!entry.caller_file.empty()) {
    if (ucx) {
      record["log.origin"] =
          Json{{"file.name", entry.caller_file}, {"file.line", entry.caller_line}};
    } else {
      record["caller"] = fmt::format("{}:{}", entry.caller_file, entry.caller_line);
    }
  }
  record["message"] = entry.message;
  Json fields = Fields(entry, ucx);
  for (auto& [key, value] : fields.items()) record[key] = std::move(value);
  std::string line = Dump(record);
  line += '\n';
  return line;
}

}  // namespace

std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  // Rounds down before the epoch too, so that millis stays within 0..999: ms = -1 gives secs = -1
  // and millis = 999, where plain division would give 0 and -1.
  std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  int millis = static_cast<int>(ms - static_cast<int64_t>(secs) * 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char date[32];
  size_t n = std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(date, n);
  out += fmt::format(".{:03d}", millis);
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    // The sign is already taken; dividing a positive offset keeps minus signs out of the digits.
    // -12600 becomes "-0330".
    if (offset < 0) offset = -offset;
    out += fmt::format("{}{:02d}{:02d}", sign, offset / 3600, (offset % 3600) / 60);
  }
  return out;
}

std::string_view CallerPath(std::string_view file) {
  size_t last = file.rfind('/');
  // A slash at index 0 must return here, because last - 1 would wrap around and make the second
  // search cover the whole string.
  if (last == std::string_view::npos || last == 0) return file;
  size_t before = file.rfind('/', last - 1);
  return before == std::string_view::npos ? file : file.substr(before + 1);
}

std::string Encode(const Entry& entry, Layout layout) {
  return layout.json ? EncodeJson(entry, layout.ucx) : EncodeText(entry, layout.ucx);
}

}  // namespace torva::logp
