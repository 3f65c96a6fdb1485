/*
 * Compiles a tokenizer pattern into fields and the delimiters around them, then splits texts by it
 * in two steps. Scan walks the text once and records a begin and end per field; Apply turns those
 * spans into keyed parts, joining, renaming and hiding them as the field kinds ask. Apply must
 * follow a successful Scan of the same text, because it trusts the spans it finds in the scratch.
 * New also works out, where the keys do not depend on the text, which parts will result, so that
 * callers can prepare their target keys. Parts mostly hold views, so the text and the dissector
 * must outlive them.
 */
#include "libtorva/processors/dissect/dissector.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "libtorva/cfg/config.h"

namespace torva::processors::dissect {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Strips "<mark>" and one or two digits from the end of `key`; returns the number, or -1 when the
// key does not end that way.
int StripNumberSuffix(std::string_view* key, char mark) {
  // The longer suffix is tried first: "a#12" gives 12 and leaves "a". The `n >= d + 1` test keeps
  // the index in range for a key of digits only, such as "12", which is left alone. "#0" returns
  // 0, which Scan treats as no fixed length.
  size_t n = key->size();
  size_t digits = 0;
  while (digits < 2 && digits < n && IsDigit((*key)[n - 1 - digits])) ++digits;
  // "#123" does not fit: a third digit before the two makes the whole text part of the key.
  for (size_t d = digits; d >= 1; --d) {
    if (n >= d + 1 && (*key)[n - 1 - d] == mark) {
      int value = 0;
      for (size_t i = n - d; i < n; ++i) value = value * 10 + ((*key)[i] - '0');
      *key = key->substr(0, n - 1 - d);
      return value;
    }
  }
  return -1;
}

// Turns the text between the braces into a field. `id` is its position in the pattern. Suffixes
// come off the end before the first character is read as a kind mark.
platform::Result<Field> ParseField(int id, std::string_view raw_key) {
  Field f;
  f.id = id;
  if (raw_key.find('\n') != std::string_view::npos ||
      raw_key.find('\r') != std::string_view::npos) {
    return platform::Status::Invalid(
        fmt::format("invalid dissect tokenizer: line break in key `{}`", raw_key));
  }
  if (raw_key.empty()) {
    f.kind = FieldKind::kSkip;
    return f;
  }
  std::string_view key = raw_key;
  if (key.ends_with("->")) {
    f.greedy = true;
    key.remove_suffix(2);
  }
  // The suffix order is fixed as ordinal, length, arrow: "+a/2#5->" gives ordinal 2, length 5 and
  // greedy. In "a#5/2" only "/2" is stripped, and "a#5" stays as the key.
  if (int length = StripNumberSuffix(&key, '#'); length >= 0) f.length = length;
  if (int ordinal = StripNumberSuffix(&key, '/'); ordinal >= 0) f.ordinal = ordinal;
  if (key.starts_with("+&") || key.starts_with("&+")) {
    return platform::Status::Invalid("mixed prefix `&+`");
  }
  if (key.empty()) {
    // Only suffixes, such as %{->}: a skipped part (greedy when asked), not a part named "".
    f.kind = FieldKind::kSkip;
    // Length and greedy are kept, so `%{#5}` still steps over five characters.
    f.ordinal = 0;
    return f;
  }
  switch (key[0]) {
    case '?':
      f.kind = FieldKind::kNamedSkip;
      break;
    case '*':
      f.kind = FieldKind::kPointer;
      break;
    case '+':
      f.kind = FieldKind::kAppend;
      break;
    case '&':
      f.kind = FieldKind::kIndirect;
      break;
    default:
      // No mark to drop: the whole key is kept, along with any ordinal and greedy flag.
      f.kind = FieldKind::kNormal;
      f.key = std::string(key);
      return f;
  }
  f.key = std::string(key.substr(1));
  if (f.kind != FieldKind::kAppend) {
    // Ordinal and greedy belong to kept parts only.
    f.ordinal = 0;
    f.greedy = false;
  }
  return f;
}

// Index of the part under `key` among the first `count`, or -1.
int FindPart(const Scratch& scratch, std::string_view key) {
  // Parts are few, so a linear search will do. Slots from `count` on are left over from earlier
  // texts and must not be looked at.
  for (size_t i = 0; i < scratch.count; ++i) {
    if (!scratch.parts[i].removed && scratch.parts[i].Key() == key) return static_cast<int>(i);
  }
  return -1;
}

// Reuses a slot left from an earlier split so that its strings keep their memory. Only the flags
// are reset; the caller must set key, source and value. Growing the vector can move the parts, so
// no reference to a part may be held across this call.
Part& NewPart(Scratch& scratch) {
  if (scratch.count == scratch.parts.size()) scratch.parts.emplace_back();
  Part& p = scratch.parts[scratch.count++];
  p.owns_key = false;
  p.joined_value = false;
  p.removed = false;
  return p;
}

// Sets the key of field `source` to `value` (a view), replacing an earlier value.
void SetPart(Scratch& scratch, int source, std::string_view key, std::string_view value) {
  // A repeated key keeps its first slot, key and source and changes only the value, so `%{a} %{a}`
  // on "x y" leaves one part with "y".
  int i = FindPart(scratch, key);
  Part& p = i >= 0 ? scratch.parts[i] : NewPart(scratch);
  if (i < 0) {
    p.key = key;
    p.source = source;
  }
  p.joined_value = false;
  p.view = value;
}

// Stepping over the delimiter after a fixed-length field can put the offset past the end, where
// substr would throw.
std::string_view Rest(std::string_view s, size_t offset) {
  return offset < s.size() ? s.substr(offset) : std::string_view();
}

}  // namespace

std::string Field::Description() const {
  return fmt::format("field: {}, ordinal: {}, greedy: {}", key, ordinal, greedy);
}

// Entry i of `delimiters_` is the text before field i, and text after the last field adds one more
// entry. "[%{a}] %{b}" gives "[" and "] " for two fields; "[%{a}]" gives "[" and "]" for one. Scan
// tells from that extra entry whether the last field takes the rest of the text.
platform::Result<Dissector> Dissector::New(std::string_view tokenizer) {
  Dissector d;
  d.raw_ = std::string(tokenizer);
  size_t pos = 0;
  while (true) {
    size_t open = tokenizer.find("%{", pos);
    if (open == std::string_view::npos) break;
    size_t close = tokenizer.find('}', open + 2);
    // An unclosed "%{" is plain text: in "%{a} %{b" the trailing delimiter is " %{b".
    if (close == std::string_view::npos) break;
    // Field positions are stored as uint16_t in the order lists below.
    if (d.fields_.size() >= std::numeric_limits<uint16_t>::max()) {
      return platform::Status::Invalid("invalid dissect tokenizer: too many keys");
    }
    SKARVEL_ASSIGN_OR_RETURN(Field f, ParseField(static_cast<int>(d.fields_.size()),
                                                 tokenizer.substr(open + 2, close - open - 2)));
    std::string delimiter(tokenizer.substr(pos, open - pos));
    // An append part is joined by the text that stood before it, or by a blank when nothing did.
    if (f.kind == FieldKind::kAppend) f.join = delimiter.empty() ? " " : delimiter;
    d.delimiters_.push_back(std::move(delimiter));
    // A greedy field marks the delimiter before it; the scan skips repetitions of the next one.
    d.greedy_.push_back(f.greedy);
    d.fields_.push_back(std::move(f));
    pos = close + 1;
  }
  if (d.fields_.empty()) return platform::Status::Invalid("invalid dissect tokenizer");
  if (pos < tokenizer.size()) {
    d.delimiters_.emplace_back(tokenizer.substr(pos));
    d.greedy_.push_back(false);
  }

  // Parts are assembled by ordinal, and the stable sort keeps pattern order among equal ones.
  // `%{+a/2} %{+a/1}` on "x y" is applied as field 1, then field 0, and gives "y x".
  d.order_.resize(d.fields_.size());
  for (size_t i = 0; i < d.order_.size(); ++i) d.order_[i] = static_cast<uint16_t>(i);
  std::stable_sort(d.order_.begin(), d.order_.end(), [&d](uint16_t a, uint16_t b) {
    return d.fields_[a].ordinal < d.fields_[b].ordinal;
  });
  for (const Field& f : d.fields_) {
    if (f.is_reference() && std::find(d.reference_keys_.begin(), d.reference_keys_.end(), f.key) ==
                                d.reference_keys_.end()) {
      d.reference_keys_.push_back(f.key);
    }
  }
  // Needs the full list of reference keys, so it cannot be merged into the loop above. One
  // indirect field makes the result keys depend on the text, and the lists below are then left
  // unfilled.
  for (const Field& f : d.fields_) {
    if (f.kind != FieldKind::kIndirect) continue;
    if (std::find(d.reference_keys_.begin(), d.reference_keys_.end(), f.key) ==
        d.reference_keys_.end()) {
      return platform::Status::Invalid(fmt::format("missing reference for key '{}'", f.key));
    }
    d.static_keys_ = false;
  }
  if (d.static_keys_) {
    // The parts depend on the keys alone, so a split of nothing shows where each one lands.
    Scratch shape;
    shape.spans.assign(d.fields_.size(), Span{});
    d.Apply("", shape);
    // Apply creates parts in the same order for each text when keys are static, so these indexes
    // hold for later splits too. `%{b} %{a}` makes b part 0 and a part 1, sorted as {1, 0}.
    for (size_t i = 0; i < shape.count; ++i) {
      if (!shape.parts[i].removed) d.sorted_parts_.push_back(static_cast<uint16_t>(i));
    }
    std::sort(d.sorted_parts_.begin(), d.sorted_parts_.end(), [&shape](uint16_t a, uint16_t b) {
      return shape.parts[a].Key() < shape.parts[b].Key();
    });
    // Plain means that each kept span is already a finished part: just skipped and normal fields,
    // with no key twice. Callers can then write from the spans without Apply.
    d.plain_ = true;
    for (size_t i = 0; i < d.fields_.size(); ++i) {
      const Field& f = d.fields_[i];
      if (f.kind == FieldKind::kSkip) continue;
      if (f.kind != FieldKind::kNormal) d.plain_ = false;
      d.sorted_fields_.push_back(static_cast<uint16_t>(i));
    }
    std::sort(d.sorted_fields_.begin(), d.sorted_fields_.end(),
              [&d](uint16_t a, uint16_t b) { return d.fields_[a].key < d.fields_[b].key; });
    // Equal keys are neighbours after the sort. With a repeated key Apply would keep just one
    // value, so spans and parts no longer match one to one.
    for (size_t i = 1; i < d.sorted_fields_.size(); ++i) {
      if (d.fields_[d.sorted_fields_[i]].key == d.fields_[d.sorted_fields_[i - 1]].key) {
        d.plain_ = false;
      }
    }
    if (!d.plain_) d.sorted_fields_.clear();
    for (uint16_t i : d.order_) {
      const Field& f = d.fields_[i];
      if (f.is_reference()) continue;
      auto& keys = d.result_keys_;
      bool is_ref = std::find(d.reference_keys_.begin(), d.reference_keys_.end(), f.key) !=
                    d.reference_keys_.end();
      // A key shared with a reference is left out because Apply removes that part: `%{?a} %{+a}`
      // yields no `a`.
      if (!is_ref && std::find(keys.begin(), keys.end(), f.key) == keys.end()) {
        keys.push_back(f.key);
      }
    }
  }
  return d;
}

// `out` is assigned only once the tokenizer has compiled, so a failure leaves it as it was.
platform::Status Dissector::Unpack(const cfg::RawValue& raw, Dissector* out) {
  SKARVEL_ASSIGN_OR_RETURN(std::string text, cfg::detail::ToText(raw));
  auto d = New(text);
  if (!d.ok()) return raw.Error(d.status().message());
  *out = std::move(d).value();
  return platform::Status::OK();
}

// Needs at least one field, which the callers below check, because `delimiters_[0]` is read
// unguarded. `%{a} %{b}` on "x y" gives the spans 0 to 1 and 2 to 3. After an error the spans are
// only partly filled and must not be used.
platform::Status Dissector::Scan(std::string_view s, std::vector<Span>& spans) const {
  if (s.empty()) return platform::Status::Invalid("empty string provided");
  spans.resize(fields_.size());
  const std::string& first = delimiters_[0];
  if (!s.starts_with(first)) {
    return platform::Status::Invalid(fmt::format(
        "could not find beginning delimiter: `{}` in remaining: `{}`, (offset: {})", first, s, 0));
  }
  size_t offset = first.size();
  const size_t n = fields_.size();
  for (size_t i = 0; i < n; ++i) {
    const Field& f = fields_[i];
    if (i + 1 == delimiters_.size()) {
      // The last field takes the rest.
      if (f.length > 0 && s.size() - std::min(offset, s.size()) != static_cast<size_t>(f.length)) {
        return platform::Status::Invalid(fmt::format(
            "last fixed length key `{}` (length: {}) does not fit into remaining: `{}`, (offset: "
            "{})",
            f.Description(), f.length, Rest(s, offset), offset));
      }
      // `%{a#2},%{b}` on "ab" steps to offset 3 in a text of size 2; clamping gives `b` an empty
      // span instead of one past the end.
      spans[i] = Span{std::min(offset, s.size()), s.size()};
      return platform::Status::OK();
    }
    const std::string& next = delimiters_[i + 1];
    if (f.length > 0) {
      const size_t length = static_cast<size_t>(f.length);
      // The first test must come first: with the offset past the end, the unsigned subtraction
      // would wrap to a huge number.
      if (offset > s.size() || s.size() - offset < length) {
        return platform::Status::Invalid(fmt::format(
            "field length is grater than string length: remaining: `{}`, (offset: {}), field: {}",
            Rest(s, offset), offset, f.Description()));
      }
      spans[i] = Span{offset, offset + length};
      // The delimiter after a fixed-length part is not compared, only stepped over.
      offset += length + next.size();
      continue;
    }
    // An empty delimiter is found at once, so `%{a}%{b}` on "xy" gives an empty `a` and "xy" to
    // `b`.
    size_t found = offset <= s.size() ? s.find(next, offset) : std::string_view::npos;
    if (found == std::string_view::npos) {
      return platform::Status::Invalid(
          fmt::format("could not find delimiter: `{}` in remaining: `{}`, (offset: {})", next,
                      Rest(s, offset), offset));
    }
    spans[i] = Span{offset, found};
    // An empty delimiter has no repetitions to skip.
    if (greedy_[i] && !next.empty()) {
      // Moves on while the delimiter matches again one character further. For `%{a->} %{b}` on "x
      // y", `found` goes from 1 to 3 and `b` starts at 4. The span of `a` was set before the loop,
      // so it still ends at 1.
      while (found + 1 + next.size() <= s.size() && s.compare(found + 1, next.size(), next) == 0) {
        ++found;
      }
    }
    offset = found + next.size();
  }
  // Reached when a trailing delimiter was matched or stepped over. What follows it is ignored:
  // `%{a}!` on "x!yz" gives "x".
  return platform::Status::OK();
}

// Fields run in ordinal order, and a later one may replace, extend or look up what an earlier one
// made. No two parts that are not removed share a key, since a new one is made only after FindPart
// misses.
void Dissector::Apply(std::string_view s, Scratch& scratch) const {
  scratch.count = 0;
  for (uint16_t idx : order_) {
    const Field& f = fields_[idx];
    const Span& span = scratch.spans[idx];
    std::string_view value = s.substr(span.begin, span.end - span.begin);
    switch (f.kind) {
      case FieldKind::kSkip:
        break;
      case FieldKind::kNormal:
      case FieldKind::kNamedSkip:
      case FieldKind::kPointer:
        SetPart(scratch, idx, f.key, value);
        break;
      case FieldKind::kIndirect: {
        // For `%{*k} %{&k}` on "color red", the part `k` holds "color", which becomes the key for
        // "red".
        int ref = FindPart(scratch, f.key);
        if (ref < 0) break;
        // The name is copied: the part it comes from may still change.
        std::string name(scratch.parts[ref].Value());
        int i = FindPart(scratch, name);
        Part& p = i >= 0 ? scratch.parts[i] : NewPart(scratch);
        if (i < 0) {
          p.own_key = std::move(name);
          p.owns_key = true;
          // No field owns this key, so -1 tells the writer to build the target from the part's own
          // key.
          p.source = -1;
        }
        p.joined_value = false;
        p.view = value;
        break;
      }
      case FieldKind::kAppend: {
        int i = FindPart(scratch, f.key);
        // The first of a group only sets the value, and its join text is not used.
        if (i < 0) {
          SetPart(scratch, idx, f.key, value);
          break;
        }
        Part& p = scratch.parts[i];
        // The view is copied into the part's own buffer once, at the first join; later appends
        // extend that buffer.
        if (!p.joined_value) {
          p.joined.assign(p.view);
          p.joined_value = true;
        }
        p.joined.append(f.join);
        p.joined.append(value);
        break;
      }
    }
  }
  // References are hidden only after the loop, since indirect fields read them during it. They are
  // marked, not erased, so the other parts keep their indexes.
  for (const std::string& ref : reference_keys_) {
    int i = FindPart(scratch, ref);
    if (i >= 0) scratch.parts[i].removed = true;
  }
}

// A default-made Dissector has no fields, and the inner Scan would read a missing delimiter. Just
// the spans are renewed here; the parts are still those of an earlier split.
platform::Status Dissector::Scan(std::string_view s, Scratch& scratch) const {
  if (fields_.empty()) return platform::Status::Invalid("invalid dissect tokenizer");
  return Scan(s, scratch.spans);
}

platform::Status Dissector::DissectInto(std::string_view s, Scratch& scratch) const {
  if (fields_.empty()) return platform::Status::Invalid("invalid dissect tokenizer");
  SKARVEL_RETURN_IF_ERROR(Scan(s, scratch.spans));
  Apply(s, scratch);
  return platform::Status::OK();
}

// Copies keys and values, so the result does not depend on `s` or the scratch, at the price of new
// buffers for each call.
platform::Result<std::map<std::string, std::string>> Dissector::Dissect(std::string_view s) const {
  Scratch scratch;
  SKARVEL_RETURN_IF_ERROR(DissectInto(s, scratch));
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < scratch.count; ++i) {
    const Part& p = scratch.parts[i];
    if (!p.removed) out.emplace(std::string(p.Key()), std::string(p.Value()));
  }
  return out;
}

}  // namespace torva::processors::dissect
