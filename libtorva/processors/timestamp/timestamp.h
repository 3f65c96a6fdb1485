// The timestamp processor: parses a field into an instant with a list of layouts (layout.h, and
// the names "UNIX" and "UNIX_MS" for seconds and milliseconds since the epoch) and stores it in
// UTC at `target_field`, the event's own timestamp by default. The event is never dropped.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "libtorva/cfg/config.h"
#include "libtorva/common/mapstr.h"
#include "libtorva/processors/registry.h"
#include "libtorva/processors/timestamp/layout.h"
#include "libtorva/processors/timestamp/zone.h"
#include "platform/status.h"

namespace torva::processors::timestamp {

// Why no layout parsed a value.
struct ParseError {
  std::string field;
  std::string value;                // the value as text
  std::vector<std::string> causes;  // one per layout, in order

  // "failed parsing time field <field>='<value>'".
  std::string Text() const;
  // Text, ": " and the causes joined with "; ".
  std::string Detailed() const;
};

// The layouts of one processor and the zone they read values in.
class Parser {
 public:
  Parser(const std::vector<std::string>& layouts, Zone zone);

  // The instant, in UTC, of the first layout that parses `value`; false when none does.
  bool Parse(const common::Value& value, common::Time* out) const;
  // Every layout's reason for refusing `value`.
  ParseError Explain(std::string_view field, const common::Value& value) const;

  const Zone& zone() const { return zone_; }

 private:
  enum class Kind : uint8_t { kLayout, kUnix, kUnixMs };
  struct Entry {
    Kind kind;
    Layout layout;
  };
  // Parses with one entry; on failure `cause` (when given) receives the reason.
  bool ParseWith(const Entry& e, const common::Value& value, common::Time* out,
                 std::string* cause) const;

  std::vector<Entry> entries_;
  Zone zone_;
};

// Builds the processor; errors: "failed to unpack the timestamp configuration: <cause>", the
// zone's error, "failed to parse test timestamp: <parse error>".
platform::Result<std::shared_ptr<Processor>> New(const cfg::Config& settings);

// Registers `timestamp`, guarded by its key checks.
platform::Status Register(Registry& registry);

}  // namespace torva::processors::timestamp
