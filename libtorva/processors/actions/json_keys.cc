/*
 * Merges decoded JSON keys into an event, giving "@timestamp", "@metadata" and "type" special
 * treatment. In overwrite mode these three are examined first, then erased from the keys, and only
 * then is the rest merged; that order keeps a rejected value from slipping in through the merge. A
 * rejected special key does not stop the others, and the caller gets no status back: problems show
 * up only in the log or in the event's "error" field.
 */
#include "libtorva/processors/actions/json_keys.h"

#include <fmt/format.h>

#include <string>

namespace torva::processors::actions {
namespace {

// In overwrite mode the final merge runs after this, so an "error" key among the decoded keys is
// merged over what is set here.
void RecordError(torva::Event* event, bool add_error_key, std::string message) {
  if (!add_error_key) return;
  event->fields.Set("error",
                    common::Value(common::MapStr{{"message", common::Value(std::move(message))},
                                                 {"type", common::Value("json")}}));
}

// Reads an RFC 3339 date-time ("2006-01-02T15:04:05.999999999Z07:00").
platform::Result<common::Time> ParseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  auto digits = [&](size_t pos, size_t n, int* out) {
    // The bounds test lets callers probe any position; `out` is written only when all `n`
    // characters are digits.
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  auto bad = [&] {
    return platform::Status::Invalid(fmt::format("cannot parse \"{}\" as RFC 3339", s));
  };
  // The shortest accepted form, "2006-01-02T15:04:05Z", has 20 characters. The size test must come
  // before the separators are indexed, as the short-circuit order ensures.
  if (!digits(0, 4, &y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, &mo) || s[7] != '-' ||
      !digits(8, 2, &d) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, &h) || s[13] != ':' ||
      !digits(14, 2, &mi) || s[16] != ':' || !digits(17, 2, &sec)) {
    return bad();
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 59) return bad();
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Each digit is worth a tenth of the one before: ".25" gives 200000000 + 50000000 =
      // 250000000. After nine digits the scale is 0, so further digits are accepted but add
      // nothing.
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
    offset = 0;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh, om;
    if (!digits(i + 1, 2, &oh) || !digits(i + 4, 2, &om) || oh > 23 || om > 59) return bad();
    // Seconds east of UTC: "-05:30" gives (18000 + 1800) * -1 = -19800.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  // Rebuilding from Unix nanoseconds passes on only the instant.
  return common::Time::FromUnixNanos(
      common::Time::FromCivil(y, mo, d, h, mi, sec, static_cast<int32_t>(nanos), offset)
          .UnixNanos());
}

}  // namespace

void WriteJSONKeys(torva::Event* event, common::MapStr keys, bool overwrite_keys,
                   bool add_error_key, const logp::Logger& log) {
  // Here "type" gets no check: it is merged like other keys and does not replace an existing one.
  if (!overwrite_keys) {
    keys.Erase("@timestamp");
    keys.Erase("@metadata");
    event->fields.DeepUpdateNoOverwrite(std::move(keys));
    return;
  }
  if (const common::Value* ts = keys.Find("@timestamp")) {
    if (const std::string* text = ts->AsString()) {
      auto t = ParseRFC3339(*text);
      if (t.ok()) {
        event->timestamp = *t;
      } else {
        log.Errorf("JSON: Won't overwrite @timestamp because of parsing error: {}",
                   t.status().message());
        RecordError(event, add_error_key,
                    fmt::format("@timestamp not overwritten (parse error on {})", *text));
      }
    } else {
      log.Errorf("JSON: Won't overwrite @timestamp because value is not string");
      RecordError(event, add_error_key, "@timestamp not overwritten (not string)");
    }
  }
  if (const common::Value* meta = keys.Find("@metadata")) {
    if (!meta->is_map()) RecordError(event, add_error_key, "failed to update @metadata");
  }
  if (const common::Value* type = keys.Find("type")) {
    if (const std::string* text = type->AsString()) {
      // The empty test comes first because front() on an empty string is undefined.
      if (text->empty() || text->front() == '_') {
        log.Errorf(
            "JSON: Won't overwrite type because value is empty or starts with an underscore");
        RecordError(event, add_error_key,
                    fmt::format("type not overwritten (invalid value [{}])", *text));
      } else {
        event->fields.Set("type", *type);
      }
    } else {
      log.Errorf("JSON: Won't overwrite type because value is not string");
      RecordError(event, add_error_key, "type not overwritten (not string)");
    }
  }
  // Without these erases the merge would store a refused "type" such as "_doc" after all. They
  // come last because the pointers from Find point into `keys`.
  keys.Erase("@timestamp");
  keys.Erase("@metadata");
  keys.Erase("type");
  event->fields.DeepUpdate(std::move(keys));
}

}  // namespace torva::processors::actions
