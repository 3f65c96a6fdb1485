// Dissector: a tokenizer of literal delimiters and %{key} placeholders, parsed once and then used
// to split texts into named parts with one left-to-right scan and plain substring searches.
//
// Placeholder forms: %{key} (kept), %{} (skipped), %{?key} (recorded, then dropped), %{*key}
// (recorded as the name for %{&key}, then dropped), %{&key} (stored under the value recorded by
// %{*key}), %{+key} (appended to the key's earlier value with the delimiter written before it, or a
// blank when that is empty). Suffixes at the end of a key, in this order: "/N" (ordinal, one or two
// digits: the order in which parts are applied), "#N" (fixed length in bytes), "->" (greedy: skips
// repetitions of the delimiter after the field). A suffix that does not fit stays part of the key.
//
// A Dissector is immutable after New and may be used by any number of threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace torva::cfg {
class RawValue;
}

namespace torva::processors::dissect {

enum class FieldKind : uint8_t { kNormal, kSkip, kNamedSkip, kPointer, kIndirect, kAppend };

// One placeholder of the tokenizer.
struct Field {
  int id = 0;  // position in the tokenizer, from 0
  FieldKind kind = FieldKind::kNormal;
  std::string key;
  int ordinal = 0;
  int length = 0;  // > 0: fixed length in bytes
  bool greedy = false;
  std::string join;  // append fields: the text placed before this part

  // Skip, named skip and pointer fields only lend their values; they never stay in the result.
  bool is_reference() const {
    return kind == FieldKind::kSkip || kind == FieldKind::kNamedSkip || kind == FieldKind::kPointer;
  }
  // "field: <key>, ordinal: <n>, greedy: <bool>", as error texts show a field.
  std::string Description() const;
};

// The part of the scanned text that one field took: [begin, end).
struct Span {
  size_t begin = 0;
  size_t end = 0;
};

// One key of a split's result. The value is a view into the split text, or `joined` when parts
// were appended to it; indirect keys own their text.
struct Part {
  int source = -1;  // index of the field whose key this is; -1 for an indirect (owned) key
  std::string_view key;
  std::string own_key;
  bool owns_key = false;
  bool joined_value = false;
  bool removed = false;  // a reference key, not part of the result
  std::string_view view;
  std::string joined;

  std::string_view Key() const { return owns_key ? std::string_view(own_key) : key; }
  std::string_view Value() const { return joined_value ? std::string_view(joined) : view; }
};

// Reusable buffers of a split; one per thread keeps splits free of allocation after warm-up.
struct Scratch {
  std::vector<Span> spans;
  std::vector<Part> parts;
  size_t count = 0;  // parts in use
};

class Dissector {
 public:
  // An empty dissector that splits nothing; New makes usable ones.
  Dissector() = default;

  // Parses and validates a tokenizer. Errors: "invalid dissect tokenizer" (no placeholder),
  // "mixed prefix `&+`", "missing reference for key '<key>'", and a key with a line break.
  static platform::Result<Dissector> New(std::string_view tokenizer);
  // Reads the tokenizer text of a setting; errors carry the setting's path.
  static platform::Status Unpack(const cfg::RawValue& raw, Dissector* out);

  const std::string& raw() const { return raw_; }
  const std::vector<Field>& fields() const { return fields_; }
  // True when every key a split can produce is known here (no indirect field).
  bool static_keys() const { return static_keys_; }
  // The keys a split produces when static_keys(), in application order without repeats.
  const std::vector<std::string>& result_keys() const { return result_keys_; }
  // When static_keys(), every split yields the same parts in the same places: these are the
  // indices of the kept ones in Scratch::parts, in ascending order of their keys.
  const std::vector<uint16_t>& sorted_parts() const { return sorted_parts_; }

  // Splits `s` into key -> value. Errors: "empty string provided" and the scan messages.
  platform::Result<std::map<std::string, std::string>> Dissect(std::string_view s) const;

  // As Dissect, into `scratch`: the result is the parts in scratch.parts[0, scratch.count) that are
  // not `removed`. Values view into `s`.
  platform::Status DissectInto(std::string_view s, Scratch& scratch) const;

  // True when every placeholder is a plain named part (or a skip) and no name repeats: a split's
  // result is then the spans of the named fields themselves, with no parts to assemble.
  bool plain() const { return plain_; }
  // When plain(): the indices of the named fields, in ascending order of their keys.
  const std::vector<uint16_t>& sorted_fields() const { return sorted_fields_; }
  // DissectInto in two steps: the scan finds the part each field took (scratch.spans, by field
  // index), the assembly makes the result's parts from them.
  platform::Status Scan(std::string_view s, Scratch& scratch) const;
  void Assemble(std::string_view s, Scratch& scratch) const { Apply(s, scratch); }

 private:
  platform::Status Scan(std::string_view s, std::vector<Span>& spans) const;
  void Apply(std::string_view s, Scratch& scratch) const;

  std::string raw_;
  // delimiters_[i] is written before field i; one more when literal text follows the last field.
  std::vector<std::string> delimiters_;
  std::vector<bool> greedy_;     // per delimiter
  std::vector<Field> fields_;    // tokenizer order
  std::vector<uint16_t> order_;  // field indices by ordinal, then tokenizer order
  std::vector<std::string> reference_keys_;
  std::vector<std::string> result_keys_;
  std::vector<uint16_t> sorted_parts_;
  std::vector<uint16_t> sorted_fields_;
  bool static_keys_ = true;
  bool plain_ = false;
};

}  // namespace torva::processors::dissect
