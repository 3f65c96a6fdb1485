// The program's one JSON writer for values and field maps.
//
// Writes compact (or two-space indented) JSON into a caller's buffer, appending, so a reused buffer
// costs no allocation beyond its growth. Object keys come out in ascending byte order (MapStr keeps
// them so). Strings: ", \ and control characters escaped (\n, \r, \t, else \u00XX), <, > and & as
// \u003c, \u003e and \u0026, U+2028 and U+2029 as \u2028 and \u2029, and every byte that is not
// part of valid UTF-8 replaced by U+FFFD. Float is "%.6f"; Time its quoted UTC form; double the
// shortest text that reads back to the same double (exponent form below 1e-6 and from 1e21 on).
#pragma once

#include <string>
#include <string_view>

#include "libtorva/common/mapstr.h"
#include "platform/status.h"

namespace torva::common {

struct JsonOptions {
  // Two spaces per level and one member per line instead of compact text.
  bool indent = false;
  // <, > and & as \u003c, \u003e and \u0026; off, they are written as they are.
  bool escape_html = true;
};

// Appends the JSON of `value`. Fails, leaving partial text in `out`, only for NaN and infinite
// floats, which JSON cannot carry ("json: unsupported value: NaN").
platform::Status AppendJson(std::string* out, const Value& value, JsonOptions options = {});
platform::Status AppendJson(std::string* out, const MapStr& map, JsonOptions options = {});
// Appends `s` as a quoted, escaped JSON string.
void AppendJsonString(std::string* out, std::string_view s);
void AppendJsonString(std::string* out, std::string_view s, bool escape_html);

// Writes one JSON object member by member in the caller's order, for documents whose layout fixes
// the order of some members (an event document starts with "@timestamp" and "@metadata"), with
// the text forms and options of AppendJson. Nothing checks that keys are unique.
//
//   JsonObjectWriter w(&out, options);
//   w.Key("@timestamp");
//   w.RawValue(quoted_time);
//   SKARVEL_RETURN_IF_ERROR(w.Members(fields));
//   w.Close();
class JsonObjectWriter {
 public:
  // Starts an object at nesting level `depth` (which only matters for indentation).
  JsonObjectWriter(std::string* out, JsonOptions options, int depth = 0)
      : out_(out), options_(options), depth_(depth) {}

  // A member's key; exactly one value call must follow.
  void Key(std::string_view key);
  platform::Status Value(const common::Value& value);
  // A string value, escaped by the writer's options.
  void StringValue(std::string_view s) { AppendJsonString(out_, s, options_.escape_html); }
  // JSON text written as it is, as the value.
  void RawValue(std::string_view json) { out_->append(json); }
  // An object value, written through the returned writer, which must be closed before this
  // writer is used again.
  JsonObjectWriter Object() { return JsonObjectWriter(out_, options_, depth_ + 1); }
  // Every entry of `map` as a member, in its key order.
  platform::Status Members(const MapStr& map);
  // Ends the object ("{}" when it has no members).
  void Close();

 private:
  std::string* out_;
  JsonOptions options_;
  int depth_;
  bool empty_ = true;
};

}  // namespace torva::common
