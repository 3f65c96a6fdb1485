/*
 * Converts file states to the registry's JSON text and back. Encoding builds the text by hand:
 * both EncodeStates overloads feed EncodeArray, which calls AppendState per state and appends to
 * the caller's string. Decoding parses the whole text first, then DecodeStates passes the array
 * items to DecodeState, whose typed readers check the values. The first wrong type or unreadable
 * timestamp refuses the whole text, while malformed content marks are merely dropped. Timestamps
 * go through the RFC 3339 writer and parser defined here.
 */
#include "kestrup/registrar/registry_json.h"

#include <fmt/format.h>

#include <cctype>
#include <ctime>
#include <iterator>
#include <nlohmann/json.hpp>

#include "libtorva/common/json_encoder.h"

namespace kestrup::registrar {

using torva::common::Time;

namespace {

// `n` as exactly `width` digits (n fits).
void AppendDigits(std::string* out, unsigned n, int width) {
  // Ten digits hold the largest 32-bit value, so `width` must not exceed 10. Filling from the
  // right leaves leading zeros: 7 at width 2 gives "07".
  char buf[10];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + n % 10);
    n /= 10;
  }
  out->append(buf, static_cast<size_t>(width));
}

}  // namespace

void AppendRFC3339Nano(const Time& t, std::string* out) {
  const int32_t off = t.OffsetSeconds();
  // The offset is added first and the sum is split as if it were UTC, so the process time zone
  // plays no part. Unix second 0 at offset 3600 is written as 1970-01-01T01:00:00+01:00.
  time_t wall = static_cast<time_t>(t.UnixSeconds() + off);
  struct tm tm {};
  gmtime_r(&wall, &tm);
  const int year = tm.tm_year + 1900;
  // AppendDigits takes unsigned numbers of a fixed width, so a negative year or one of five digits
  // goes through fmt instead.
  if (year >= 0 && year <= 9999) {
    AppendDigits(out, static_cast<unsigned>(year), 4);
    out->push_back('-');
    AppendDigits(out, static_cast<unsigned>(tm.tm_mon + 1), 2);
    out->push_back('-');
    AppendDigits(out, static_cast<unsigned>(tm.tm_mday), 2);
    out->push_back('T');
    AppendDigits(out, static_cast<unsigned>(tm.tm_hour), 2);
    out->push_back(':');
    AppendDigits(out, static_cast<unsigned>(tm.tm_min), 2);
    out->push_back(':');
    AppendDigits(out, static_cast<unsigned>(tm.tm_sec), 2);
  } else {
    fmt::format_to(std::back_inserter(*out), "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", year,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  if (t.Nanos() != 0) {
    out->push_back('.');
    // Nine fixed digits keep the leading zeros that carry the value: 5000000 becomes "005000000",
    // and trimming leaves ".005".
    AppendDigits(out, static_cast<unsigned>(t.Nanos()), 9);
    out->resize(out->find_last_not_of('0') + 1);  // nanos != 0: a digit other than 0 stays
  }
  if (off == 0) {
    out->push_back('Z');
  } else {
    // The sign is split off before dividing. An offset of -12600 gives 12600, so 3 hours and 210 %
    // 60 = 30 minutes: "-03:30". Seconds within the offset are not written.
    const unsigned a = static_cast<unsigned>(off < 0 ? -off : off);
    out->push_back(off < 0 ? '-' : '+');
    // Two digits would cut off the hundreds, so longer hour counts are printed at full length.
    if (a / 3600 < 100) {
      AppendDigits(out, a / 3600, 2);
    } else {
      fmt::format_to(std::back_inserter(*out), "{}", a / 3600);
    }
    out->push_back(':');
    AppendDigits(out, (a / 60) % 60, 2);
  }
}

std::string FormatRFC3339Nano(const Time& t) {
  std::string s;
  // 35 is the longest usual form: 19 characters of date and time, 10 of fraction and 6 of offset.
  s.reserve(35);
  AppendRFC3339Nano(t, &s);
  return s;
}

namespace {

// Reads exactly `n` digits at `pos`. Text that is too short counts as a mismatch, so callers may
// ask beyond the end, and `out` is written only on success.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

platform::Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return platform::Status::Invalid(fmt::format("cannot parse \"{}\" as RFC 3339 time", s));
  };
  int y, mo, d, h, mi, se;
  // The size test has to come before the direct indexing that follows it. 20 is the 19 characters
  // of date and time plus at least one for the zone.
  if (!Digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &mo) ||
      s[7] != '-' || !Digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, &h) || s[13] != ':' || !Digits(s, 14, 2, &mi) || s[16] != ':' ||
      !Digits(s, 17, 2, &se)) {
    return bad();
  }
  // Second 60 is accepted because RFC 3339 allows leap seconds.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return bad();
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The value of the first fraction digit in nanoseconds; it shrinks tenfold per digit, so ".12"
    // adds 100000000 and 20000000.
    int64_t scale = 100000000;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      // A tenth digit is refused: by then `scale` has reached 0 and the digit would vanish without
      // notice.
      if (pos - start >= 9) return bad();
      nanos += static_cast<int32_t>((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    // A dot must be followed by at least one digit.
    if (pos == start) return bad();
  }
  int32_t off = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The order matters: the length is checked before the colon at pos + 3 is read.
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return bad();
    }
    // `pos` still points at the sign here. "-03:30" gives (10800 + 1800) * -1 = -12600, the
    // reverse of what AppendRFC3339Nano writes.
    off = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Anything left after the zone makes the text invalid.
  if (pos != s.size()) return bad();
  return Time::FromCivil(y, mo, d, h, mi, se, nanos, off);
}

namespace {

// One state's object.
void AppendState(const input::file::State& s, std::string* out) {
  using torva::common::AppendJsonString;
  // The inserter appends to the same string as the direct calls, so the two can be mixed and the
  // order of the text is kept.
  auto to = std::back_inserter(*out);
  out->append("{\"source\":");
  AppendJsonString(out, s.source);
  fmt::format_to(to, ",\"offset\":{},\"timestamp\":", s.offset);
  // The text has nothing to escape.
  out->push_back('"');
  // The timestamp is written in local time, with its offset in the text, so parsing gives back the
  // same instant.
  AppendRFC3339Nano(s.timestamp.Local(), out);
  out->push_back('"');
  // The ttl is stored as a plain count of nanoseconds, which DecodeState reads back in the same
  // unit; negative values are valid.
  fmt::format_to(to, ",\"ttl\":{},\"type\":", s.ttl.count());
  AppendJsonString(out, s.type);
  out->append(",\"meta\":");
  if (s.meta.empty()) {
    out->append("null");
  } else {
    out->push_back('{');
    bool first_meta = true;
    for (const auto& [k, v] : s.meta) {
      if (!first_meta) out->push_back(',');
      first_meta = false;
      AppendJsonString(out, k);
      out->push_back(':');
      AppendJsonString(out, v);
    }
    out->push_back('}');
  }
  // Doubled braces are fmt's escape for a literal brace.
  fmt::format_to(to, ",\"FileStateOS\":{{\"idxhi\":{},\"idxlo\":{},\"vol\":{}}}",
                 s.file_state_os.idx_hi, s.file_state_os.idx_lo, s.file_state_os.vol);
  // Last and only when known: readers that do not know the key skip it.
  if (!s.content.empty()) {
    const input::file::ContentMarks& c = s.content;
    fmt::format_to(to,
                   ",\"content\":{{\"head_len\":{},\"head_hash\":{},\"tail_end\":{},"
                   "\"tail_len\":{},\"tail_hash\":{}}}",
                   c.head_len, c.head_hash, c.tail_end, c.tail_len, c.tail_hash);
  }
  out->push_back('}');
}

// The array of the states that `each` hands to its callback, in order.
template <typename Each>
void EncodeArray(Each each, std::string* out) {
  // The comma goes before each state except the first, so no states at all give "[]" and a
  // newline, the text of an empty registry.
  out->push_back('[');
  bool first = true;
  each([&](const input::file::State& s) {
    if (!first) out->push_back(',');
    first = false;
    AppendState(s, out);
  });
  out->append("]\n");
}

}  // namespace

// Appends to `out` without clearing it, so a caller that reuses a string has to empty it first.
void EncodeStates(const std::vector<input::file::State>& states, std::string* out) {
  EncodeArray(
      [&](auto&& f) {
        for (const input::file::State& s : states) f(s);
      },
      out);
}

void EncodeStates(const input::file::States& states, std::string* out) {
  EncodeArray([&](auto&& f) { states.ForEach(f); }, out);
}

namespace {

using nlohmann::json;

// Keys are compared in lower case, so "FileStateOS" and "filestateos" name the same field. The
// cast is needed because tolower is undefined for negative char values.
std::string Lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

platform::Status TypeError(std::string_view key, const json& v, std::string_view want) {
  return platform::Status::Invalid(
      fmt::format("cannot read {} value as {} for key \"{}\"", v.type_name(), want, key));
}

platform::Result<int64_t> AsInt(std::string_view key, const json& v) {
  // nlohmann::json also reports unsigned numbers as integers and parses non-negative ones as
  // unsigned. Negative values therefore leave here, and the next branch takes the rest up to
  // INT64_MAX. Fractions such as 1.0 are refused.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned() && v.get<uint64_t>() <= INT64_MAX) {
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  return TypeError(key, v, "int64");
}

platform::Result<uint64_t> AsUint(std::string_view key, const json& v) {
  // A negative number is parsed as signed and so ends in the error.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  return TypeError(key, v, "uint64");
}

platform::Result<std::string> AsString(std::string_view key, const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return TypeError(key, v, "string");
}

platform::Status DecodeOS(const json& obj, input::file::StateOS* os) {
  if (obj.is_null()) return platform::Status::OK();
  if (!obj.is_object()) return TypeError("FileStateOS", obj, "object");
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    std::string k = Lower(it.key());
    uint64_t* field = k == "idxhi"   ? &os->idx_hi
                      : k == "idxlo" ? &os->idx_lo
                      : k == "vol"   ? &os->vol
                                     : nullptr;
    // Unknown keys are skipped, and a null leaves the field at its default.
    if (field == nullptr || it->is_null()) continue;
    SKARVEL_ASSIGN_OR_RETURN(*field, AsUint(it.key(), *it));
  }
  return platform::Status::OK();
}

// The content marks; anything malformed leaves them absent (the file is then resumed on its
// identity alone, as before the marks existed) instead of refusing the whole registry.
input::file::ContentMarks DecodeContent(const json& obj) {
  input::file::ContentMarks c;
  if (!obj.is_object()) return {};
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string k = Lower(it.key());
    // Checked before the key is looked at, so a non-integer under an unknown key drops the marks
    // as well.
    if (!it->is_number_integer()) return {};
    // Hashes use the full unsigned range; AsInt would refuse those above INT64_MAX, so they are
    // read separately from the lengths.
    if (k == "head_hash" || k == "tail_hash") {
      if (!it->is_number_unsigned()) return {};
      (k == "head_hash" ? c.head_hash : c.tail_hash) = it->get<uint64_t>();
      continue;
    }
    int64_t* field = k == "head_len"   ? &c.head_len
                     : k == "tail_end" ? &c.tail_end
                     : k == "tail_len" ? &c.tail_len
                                       : nullptr;
    if (field == nullptr) continue;
    auto v = AsInt(it.key(), *it);
    if (!v.ok()) return {};
    *field = *v;
  }
  // The lengths are limited to what the marks can cover, and the tail must not begin before the
  // start of the file: tail_end 100 with tail_len 200 would begin at -100.
  if (c.head_len < 0 || c.head_len > input::file::kHeadBytes || c.tail_len < 0 ||
      c.tail_len > input::file::kTailBytes || c.tail_end < c.tail_len) {
    return {};
  }
  return c;
}

platform::Result<input::file::State> DecodeState(const json& obj) {
  if (!obj.is_object()) return TypeError("state", obj, "object");
  input::file::State s;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string k = Lower(it.key());
    const json& v = *it;
    // A null counts as an absent key, so the field keeps its default value.
    if (v.is_null() && k != "meta") continue;
    if (k == "source") {
      SKARVEL_ASSIGN_OR_RETURN(s.source, AsString(it.key(), v));
    } else if (k == "offset") {
      SKARVEL_ASSIGN_OR_RETURN(s.offset, AsInt(it.key(), v));
    } else if (k == "timestamp") {
      SKARVEL_ASSIGN_OR_RETURN(std::string text, AsString(it.key(), v));
      SKARVEL_ASSIGN_OR_RETURN(s.timestamp, ParseRFC3339(text));
    } else if (k == "ttl") {
      SKARVEL_ASSIGN_OR_RETURN(int64_t ttl, AsInt(it.key(), v));
      s.ttl = std::chrono::nanoseconds(ttl);
    } else if (k == "type") {
      SKARVEL_ASSIGN_OR_RETURN(s.type, AsString(it.key(), v));
    } else if (k == "meta") {
      if (v.is_null()) continue;
      if (!v.is_object()) return TypeError(it.key(), v, "object");
      for (auto m = v.begin(); m != v.end(); ++m) {
        // Names inside meta keep their case, unlike the state's own keys. A null here is an error,
        // because AsString accepts strings only.
        SKARVEL_ASSIGN_OR_RETURN(s.meta[m.key()], AsString(m.key(), *m));
      }
    } else if (k == "filestateos") {
      SKARVEL_RETURN_IF_ERROR(DecodeOS(v, &s.file_state_os));
    } else if (k == "content") {
      // Cannot fail the state. The comparison with the offset waits until after the loop, because
      // nlohmann::json visits keys in sorted order and "content" comes before "offset". With
      // offset 100, a tail_end of 150 then drops all the marks.
      s.content = DecodeContent(v);
    }
  }
  // Marks must describe bytes before the offset.
  if (s.content.head_len > s.offset || s.content.tail_end > s.offset) s.content = {};
  return s;
}

}  // namespace

platform::Result<std::vector<input::file::State>> DecodeStates(std::string_view text) {
  json doc;
  try {
    // The parser throws on malformed or empty text; the exception is turned into a status here, so
    // callers deal with one kind of error.
    doc = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    return platform::Status::Invalid(e.what());
  }
  std::vector<input::file::State> states;
  // A document that is just null counts as a registry without states.
  if (doc.is_null()) return states;
  if (!doc.is_array()) return TypeError("states", doc, "array");
  states.reserve(doc.size());
  for (const json& item : doc) {
    // One unreadable state refuses the whole text, so a caller never gets a partial list.
    SKARVEL_ASSIGN_OR_RETURN(input::file::State s, DecodeState(item));
    states.push_back(std::move(s));
  }
  return states;
}

}  // namespace kestrup::registrar
