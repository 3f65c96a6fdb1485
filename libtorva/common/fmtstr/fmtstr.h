// Event format strings: settings that are templates evaluated per event, such as a target name made
// of an event field and the event's date.
//
// Syntax. Literal text mixed with expansions "%{...}":
//   %{[agent.name]}       the text of an event field ([a][b] and [a.b] name the same path)
//   %{[fields.app]:none}  the field's text, or "none" when the field is missing or its text empty
//   %{+yyyy.MM.dd}        the event timestamp in a date pattern (date_format.h)
// A backslash takes the next character literally ("\%{" is a literal "%{"); a "%" that does not
// open an expansion is literal. Inside an expansion ":" starts the default; a date pattern that
// needs a ":" writes it as "\:".
//
// A template is compiled once (Compile, or Unpack from a configuration value) into pieces that
// render without parsing; syntax errors surface at compile time with fixed texts. A template
// without expansions is constant: ConstValue gives its text, so callers can skip per-event work.
//
// Rendering looks every referenced field up once. A field used at least once without a default is
// required: when it is missing ("key not found") or has no text ("can not convert key '<path>'
// value to string: can not convert to string") the rendering fails and appends nothing. Fields
// used only with defaults render their default instead. Field texts are those of value_text.h.
//
// Compiled templates are immutable and cheap to copy (copies share the compiled form); any number
// of threads may render one at once. Rendering into a reused buffer does not allocate, apart from
// fields holding a map or a Time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libtorva/cfg/config.h"
#include "libtorva/common/mapstr.h"
#include "libtorva/common/time.h"
#include "libtorva/torva/event.h"
#include "platform/status.h"

namespace torva::common::fmtstr {

class EventFormatString {
 public:
  // The empty template: constant, renders "".
  EventFormatString();

  // Compiles `expression`. Errors (exact texts): "empty format expansion",
  // "unexpected formatter operator", "Consecutive operator tokens '<op>'",
  // "missing closing '}'", "format string variables can not be nested", "empty expression",
  // "Too many format modifiers given", "unsupported format operator: <op>",
  // "expected field extractor start with '['", "missing closing ']'",
  // "empty fields selector '[]'", "<date pattern error> in timestamp expression",
  // `unsupported format expression "<expression>"`. A timestamp expansion takes no operator.
  static platform::Result<EventFormatString> Compile(std::string_view expression);

  // Appends the rendering for `event` to `out`; on failure `out` is left as it was.
  platform::Status Eval(const torva::Event& event, std::string* out) const;
  // As Eval, for a bare field map and timestamp (no metadata: "@metadata..." paths are null).
  platform::Status Eval(const MapStr& fields, const Time& timestamp, std::string* out) const;
  // The rendering as a new string.
  platform::Result<std::string> Run(const torva::Event& event) const;

  // Whether the template has no expansion; its text is then ConstValue.
  bool IsConst() const;
  // The text of a constant template (backslashes resolved), nullopt for any other. The view lives
  // as long as this template or a copy of it.
  std::optional<std::string_view> ConstValue() const;
  // Whether the source text is empty.
  bool IsEmpty() const;
  // The dotted paths of the required fields, in order of first appearance.
  std::vector<std::string> Fields() const;
  // The number of distinct field paths, required or not.
  size_t NumFields() const;
  // Whether the template prints the event timestamp.
  bool HasTimestamp() const;
  // The source text.
  const std::string& expression() const;

  // Configuration hook: a scalar is turned into text as field values are (a null, list or
  // dictionary fails) and compiled; errors name the setting.
  static platform::Status Unpack(const cfg::RawValue& raw, EventFormatString* out);

  struct Compiled;

 private:
  explicit EventFormatString(std::shared_ptr<const Compiled> c) : c_(std::move(c)) {}
  std::shared_ptr<const Compiled> c_;
};

// A template rendered against a fixed set of fields and an instant given per call (for names that
// depend only on the time, such as index names with a date).
class TimestampFormatString {
 public:
  TimestampFormatString() = default;
  TimestampFormatString(EventFormatString format, MapStr fields)
      : format_(std::move(format)), fields_(std::move(fields)) {}
  static platform::Result<TimestampFormatString> Compile(std::string_view expression,
                                                         MapStr fields);

  platform::Result<std::string> Run(const Time& timestamp) const;
  // The source expression.
  const std::string& String() const { return format_.expression(); }
  const EventFormatString& format() const { return format_; }

 private:
  EventFormatString format_;
  MapStr fields_;
};

}  // namespace torva::common::fmtstr
