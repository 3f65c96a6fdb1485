#include "libtorva/processors/dissect/dissect.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libtorva/common/mapstr.h"
#include "libtorva/processors/dissect/config.h"
#include "libtorva/processors/in_place.h"

namespace torva::processors::dissect {
namespace {

using common::MapStr;
using common::Value;

const std::vector<std::string>& ParsingErrorTag() {
  static const std::vector<std::string> kTag = {"dissect_parsing_error"};
  return kTag;
}

// A value as messages print it: text as it is, times in their plain form, the rest as JSON.
std::string ValueText(const Value& v) {
  if (const std::string* s = v.AsString()) return *s;
  if (const common::Time* t = v.AsTime()) return t->String();
  return v.String();
}

// Whether `key` already holds something: a value at a field key (null included), a non-null value
// at an event key ("@timestamp", "@metadata..."). A lookup that fails other than with "key not
// found" is returned.
platform::Result<bool> Holds(const torva::Event& event, std::string_view key) {
  if (key.starts_with('@')) {
    auto v = event.GetValue(key);
    if (v.ok()) return !v->is_null();
    if (common::IsKeyNotFound(v.status())) return false;
    return v.status();
  }
  auto has = event.fields.HasKey(key);
  if (has.ok() || common::IsKeyNotFound(has.status())) return has.value_or(false);
  return has.status();
}

// Buffers of one worker thread, reused from event to event.
struct Buffers {
  Scratch scratch;
  std::vector<Value> values;
  std::vector<std::string> keys;  // target keys built per event (the slow path)
};

Buffers& ThreadBuffers() {
  thread_local Buffers buffers;
  return buffers;
}

class Dissect final : public Processor, public InPlace {
 public:
  explicit Dissect(Config c) : c_(std::move(c)) {
    const Dissector& d = c_.tokenizer;
    target_keys_.resize(d.fields().size());
    for (size_t i = 0; i < d.fields().size(); ++i) target_keys_[i] = Target(d.fields()[i].key);
    // Writing without a copy of the field map needs every target key known now, none of them on
    // the path to another (writing one could then make another clash halfway), and none of the
    // event's own keys.
    fast_ = d.static_keys();
    std::vector<std::string> targets;
    for (const std::string& k : d.result_keys()) targets.push_back(Target(k));
    for (const std::string& a : targets) {
      if (a.starts_with('@')) fast_ = false;
      for (const std::string& b : targets) {
        if (b.size() > a.size() && b.starts_with(a) && b[a.size()] == '.') fast_ = false;
      }
    }
    // The usual shape: one plain prefix key and plain part names, so the parts form one new map.
    const std::string& prefix = c_.target_prefix;
    direct_ = fast_ && !prefix.empty() && prefix.find('.') == std::string::npos;
    for (const std::string& k : d.result_keys()) {
      if (k.find('.') != std::string::npos) direct_ = false;
    }
  }

  RunResult Run(torva::Event event) override { return RunByInPlace(*this, std::move(event)); }
  bool RunInPlace(torva::Event& event, platform::Status* error) override {
    *error = Apply(event);
    return true;
  }

  std::string String() const override {
    return "dissect=" + c_.tokenizer.raw() + ",field=" + c_.field +
           ",target_prefix=" + c_.target_prefix;
  }

 private:
  std::string Target(std::string_view key) const {
    if (c_.target_prefix.empty()) return std::string(key);
    return c_.target_prefix + "." + std::string(key);
  }

  platform::Status Apply(torva::Event& event) const {
    Value copied;
    const Value* value;
    if (c_.field.starts_with('@')) {
      auto got = event.GetValue(c_.field);
      if (!got.ok()) return got.status();
      copied = std::move(got).value();
      value = &copied;
    } else {
      auto got = event.fields.GetValue(c_.field);
      if (!got.ok()) return got.status();
      value = *got;
    }
    const std::string* text = value->AsString();
    if (text == nullptr) {
      return platform::Status::Invalid(fmt::format(
          "field is not a string, value: `{}`, field: `{}`", ValueText(*value), c_.field));
    }
    Buffers& b = ThreadBuffers();
    const Dissector& d = c_.tokenizer;
    platform::Status split = d.Scan(*text, b.scratch);
    if (!split.ok()) {
      platform::Status tagged =
          common::AddTagsWithKey(&event.fields, "log.flags", ParsingErrorTag());
      if (!tagged.ok()) return tagged.Wrap("cannot add new flag the event");
      return split;
    }
    if (direct_ && d.plain() && WriteSpans(event, *text, b.scratch)) {
      return platform::Status::OK();
    }
    d.Assemble(*text, b.scratch);
    if (direct_ && WriteNewMap(event, b.scratch)) return platform::Status::OK();
    // The values are made before anything is written: they view into the field's text, which
    // may move when the map changes.
    b.values.clear();
    const Scratch& s = b.scratch;
    for (size_t i = 0; i < s.count; ++i) {
      if (!s.parts[i].removed) b.values.emplace_back(std::string(s.parts[i].Value()));
    }
    return fast_ ? WriteChecked(event, b) : WriteWithCopy(event, b);
  }

  platform::Status Clash(std::string_view key, const platform::Status& cause) const {
    std::string m = fmt::format("cannot override existing key with `{}`", key);
    if (!cause.ok()) m += ": " + cause.message();
    return platform::Status::Exists(std::move(m));
  }

  // Whether the event has nothing at the prefix, nor a key that starts with the prefix and a dot:
  // then the parts can go into one new map, built in key order and set in one step.
  bool PrefixFree(const MapStr& root) const {
    // Keys that start with the prefix sort together from its lower bound on.
    std::string_view prefix = c_.target_prefix;
    auto it = std::lower_bound(
        root.begin(), root.end(), prefix,
        [](const MapStr::Entry& e, std::string_view k) { return std::string_view(e.first) < k; });
    for (; it != root.end() && std::string_view(it->first).starts_with(prefix); ++it) {
      std::string_view key = it->first;
      if (key.size() == prefix.size() || key[prefix.size()] == '.') return false;
    }
    return true;
  }

  // The scan's spans as the new map (plain tokenizers). False, writing nothing, when the event is
  // not that simple.
  bool WriteSpans(torva::Event& event, std::string_view text, const Scratch& s) const {
    MapStr& root = event.fields;
    if (!PrefixFree(root)) return false;
    const std::vector<uint16_t>& sorted = c_.tokenizer.sorted_fields();
    const std::vector<Field>& fields = c_.tokenizer.fields();
    MapStr parts;
    parts.reserve(sorted.size());
    for (uint16_t i : sorted) {
      const Span& span = s.spans[i];
      parts.AppendKey(fields[i].key).EmplaceString(text.substr(span.begin, span.end - span.begin));
    }
    // `text` may lie in `root`: it is copied out before `root` changes.
    root[c_.target_prefix].EmplaceMap() = std::move(parts);
    return true;
  }

  // The assembled parts as the new map. False, writing nothing, when the event is not that simple.
  bool WriteNewMap(torva::Event& event, const Scratch& s) const {
    MapStr& root = event.fields;
    if (!PrefixFree(root)) return false;
    const std::vector<uint16_t>& sorted = c_.tokenizer.sorted_parts();
    MapStr parts;
    parts.reserve(sorted.size());
    for (uint16_t i : sorted) {
      const Part& p = s.parts[i];
      parts.AppendKey(p.Key()).EmplaceString(p.Value());
    }
    // The parts view into the split text, which may lie in `root`: they are copied out before
    // `root` changes.
    root[c_.target_prefix].EmplaceMap() = std::move(parts);
    return true;
  }

  // Every target key is checked before the first is written, so a clash leaves the map untouched.
  platform::Status WriteChecked(torva::Event& event, Buffers& b) const {
    const Scratch& s = b.scratch;
    for (size_t i = 0; i < s.count; ++i) {
      if (s.parts[i].removed) continue;
      const std::string& key = target_keys_[s.parts[i].source];
      auto held = Holds(event, key);
      if (!held.ok()) return Clash(key, held.status());
      if (*held && !c_.overwrite_keys) return Clash(key, platform::Status::OK());
    }
    size_t v = 0;
    for (size_t i = 0; i < s.count; ++i) {
      if (s.parts[i].removed) continue;
      // A key that looked free takes a put without failing.
      (void)event.fields.Put(target_keys_[s.parts[i].source], std::move(b.values[v++]));
    }
    return platform::Status::OK();
  }

  // The general form: keys named by the text itself, or keys whose writes may meet each other.
  platform::Status WriteWithCopy(torva::Event& event, Buffers& b) const {
    const Scratch& s = b.scratch;
    MapStr fields_before = event.fields;
    std::optional<MapStr> meta_before = event.meta;
    auto restore = [&] {
      event.fields = std::move(fields_before);
      event.meta = std::move(meta_before);
    };
    size_t v = 0;
    for (size_t i = 0; i < s.count; ++i) {
      const Part& p = s.parts[i];
      if (p.removed) continue;
      std::string key = p.source >= 0 ? target_keys_[p.source] : Target(p.Key());
      auto held = Holds(event, key);
      if (!held.ok() || (*held && !c_.overwrite_keys)) {
        restore();
        return Clash(key, held.status());
      }
      auto put = event.PutValue(key, std::move(b.values[v++]));
      if (!put.ok()) {
        restore();
        return Clash(key, put.status());
      }
    }
    return platform::Status::OK();
  }

  Config c_;
  std::vector<std::string> target_keys_;  // per field, for fields with a static key
  bool fast_ = false;    // static keys whose writes cannot meet: checked, then written
  bool direct_ = false;  // fast_, one plain prefix key, plain part names
};

}  // namespace

platform::Result<std::shared_ptr<Processor>> New(const cfg::Config& settings) {
  Config c;
  SKARVEL_RETURN_IF_ERROR(settings.Unpack(&c));
  return std::shared_ptr<Processor>(std::make_shared<Dissect>(std::move(c)));
}

platform::Status Register(Registry& registry) {
  SKARVEL_RETURN_IF_ERROR(registry.Register("dissect", New));
  return registry.RegisterForScripts("Dissect", New);
}

}  // namespace torva::processors::dissect
