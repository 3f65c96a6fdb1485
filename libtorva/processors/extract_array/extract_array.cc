/*
 * Adds a processor that copies single elements of a list field into other fields of an event. New
 * unpacks the settings and turns the mappings into a vector of index and target pairs sorted by
 * index. Run walks that vector for each event, checking index, emptiness and existing target in
 * that order before it writes. When an error has to be reported after an earlier write, a copy
 * taken before that write is returned instead. Register offers New under a configuration name,
 * wrapped in option checks, and under a script name.
 */
#include "libtorva/processors/extract_array/extract_array.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libtorva/cfg/config.h"
#include "libtorva/common/config_value.h"
#include "libtorva/processors/checks.h"
#include "libtorva/processors/event_keys.h"

namespace torva::processors::extract_array {
namespace {

struct Config {
  std::string field;
  // Held as a raw value because its keys are free target names; New converts and checks it.
  cfg::Value mappings;
  bool ignore_missing = false;
  bool omit_empty = false;
  bool overwrite_keys = false;
  // Covers a field of the wrong type and failing mappings. A field that cannot be fetched is still
  // an error when this is false; ignore_missing governs that case.
  bool fail_on_error = true;
  static void Describe(cfg::Record<Config>& r) {
    r.Field("field", &Config::field);
    r.Field("mappings", &Config::mappings);
    r.Field("ignore_missing", &Config::ignore_missing);
    r.Field("omit_empty", &Config::omit_empty);
    r.Field("overwrite_keys", &Config::overwrite_keys);
    r.Field("fail_on_error", &Config::fail_on_error);
  }
};

struct FieldMapping {
  // Not negative, as New refuses such values, so Run tests only the upper bound before casting to
  // size_t.
  int64_t from;    // list index
  std::string to;  // target field
};

// Empty means null, "", [] or {}. Numbers and booleans do not count as empty, so 0 and false are
// still copied under omit_empty.
bool IsEmpty(const common::Value& v) {
  if (v.is_null()) return true;
  if (const std::string* s = v.AsString()) return s->empty();
  if (const common::List* l = v.AsList()) return l->empty();
  if (const common::MapStr* m = v.AsMap()) return m->empty();
  return false;
}

class ExtractArray final : public Processor {
 public:
  ExtractArray(Config c, std::vector<FieldMapping> mappings)
      : c_(std::move(c)), mappings_(std::move(mappings)) {}

  RunResult Run(torva::Event event) override {
    auto got = event.GetValue(c_.field);
    if (!got.ok()) {
      // Only an absent key is forgiven. Other lookup errors are returned even with ignore_missing.
      if (c_.ignore_missing && common::IsKeyNotFound(got.status())) return Pass(std::move(event));
      return RunResult{std::move(event), got.status().Wrap(fmt::format(
                                             "could not fetch value for field {}", c_.field))};
    }
    // The list is a copy: puts below may replace or change the field itself.
    common::List* list = got->AsList();
    // A field that is present but null also ends up here, reported as "got: null".
    if (list == nullptr) {
      if (!c_.fail_on_error) return Pass(std::move(event));
      return RunResult{std::move(event), platform::Status::Invalid(fmt::format(
                                             "unsupported type for field {}: got: {} needed: array",
                                             c_.field, got->TypeName()))};
    }
    // Nothing is changed before the first put, so the event is kept only then, and only when a
    // later mapping could still fail.
    std::optional<torva::Event> kept;
    // Signed, so that it compares with the signed index without a conversion.
    const int64_t n = static_cast<int64_t>(list->size());
    for (size_t i = 0; i < mappings_.size(); ++i) {
      const FieldMapping& m = mappings_[i];
      platform::Status error;
      // This test must come first, as the branches below index the list. Indexes ascend, so once
      // one is too large the remaining ones are too.
      if (m.from >= n) {
        error = platform::Status::Invalid(fmt::format(
            "index {} exceeds length of {} when processing mapping for field {}", m.from, n, m.to));
      } else if (c_.omit_empty && IsEmpty((*list)[static_cast<size_t>(m.from)])) {
        // Decided before the target is looked at, so an empty element causes no error even if its
        // target already exists.
        continue;
      } else if (!c_.overwrite_keys && HasEventKey(event, m.to)) {
        error = platform::Status::Exists(fmt::format(
            "target field {} already has a value. Set the overwrite_keys flag or drop/rename the "
            "field first",
            m.to));
      } else {
        // For targets a and b at indexes 0 and 1, the copy is made before a is written, so a
        // failure on b also undoes a. A single mapping has i + 1 == 1 and costs no copy.
        if (c_.fail_on_error && !kept && i + 1 < mappings_.size()) kept.emplace(event);
        auto put = event.PutValue(m.to, (*list)[static_cast<size_t>(m.from)]);
        if (put.ok()) continue;
        error = put.status().Wrap(fmt::format("failed setting field {}", m.to));
      }
      // The error is dropped here: the other mappings still run and the result is OK.
      if (!c_.fail_on_error) continue;
      // Without a kept copy no earlier mapping has written anything, so the event itself can be
      // returned.
      return RunResult{kept ? std::move(*kept) : std::move(event), std::move(error)};
    }
    return Pass(std::move(event));
  }

  // Gives for example "extract_array={field=f, mappings=[{0 z} {1 a}]}". The doubled braces in the
  // format strings print as single ones.
  std::string String() const override {
    std::string out = fmt::format("extract_array={{field={}, mappings=[", c_.field);
    for (size_t i = 0; i < mappings_.size(); ++i) {
      if (i > 0) out += ' ';
      out += fmt::format("{{{} {}}}", mappings_[i].from, mappings_[i].to);
    }
    return out + "]}";
  }

 private:
  static RunResult Pass(torva::Event event) {
    return RunResult{std::move(event), platform::Status::OK()};
  }

  const Config c_;
  const std::vector<FieldMapping> mappings_;  // by index, ascending
};

// Fails on settings that cannot be used, so that Run can rely on at least one mapping and on
// valid, sorted indexes.
platform::Result<std::shared_ptr<Processor>> New(const cfg::Config& settings) {
  Config c;
  platform::Status st = settings.Unpack(&c);
  if (!st.ok()) {
    return platform::Status(
        st.code(),
        fmt::format("failed to unpack the extract_array configuration: {}", st.message()));
  }
  common::Value mappings = common::FromConfigValue(c.mappings);
  const common::MapStr* map = mappings.AsMap();
  // Null is let through here and is refused below as an empty mapping list.
  if (map == nullptr && !mappings.is_null()) {
    return platform::Status::Invalid(fmt::format(
        "failed to unpack the extract_array configuration: mappings must be a map, not {}",
        mappings.TypeName()));
  }
  std::vector<FieldMapping> list;
  if (map != nullptr) {
    for (const auto& [to, index] : map->Flatten()) {
      // Text holding an integer is accepted, so '2' gives 2, while x and 1.5 are refused. Zero is
      // valid, being the first element.
      std::optional<int64_t> from = common::TryToInt(index);
      if (!from || *from < 0) {
        const std::string* text = index.AsString();
        return platform::Status::Invalid(
            fmt::format("bad extract_array mapping for field {}: {} is not a positive integer", to,
                        text != nullptr ? *text : index.String()));
      }
      list.push_back(FieldMapping{*from, to});
    }
  }
  if (list.empty())
    return platform::Status::Invalid("no mappings defined in extract_array processor");
  // Mappings that share an index keep the order in which the map listed them. For {z: 0, b: 2, a:
  // 1} the result is z, a, b.
  std::stable_sort(list.begin(), list.end(),
                   [](const FieldMapping& a, const FieldMapping& b) { return a.from < b.from; });
  return std::shared_ptr<Processor>(std::make_shared<ExtractArray>(std::move(c), std::move(list)));
}

}  // namespace

platform::Status Register(Registry& registry) {
  // If this registration fails, the script name is not registered either.
  SKARVEL_RETURN_IF_ERROR(registry.Register(
      "extract_array",
      ConfigChecked(New, {RequireFields({"field", "mappings"}),
                          AllowedFields({"field", "mappings", "ignore_missing", "overwrite_keys",
                                         "fail_on_error", "when", "omit_empty"})})));
  return registry.RegisterForScripts("ExtractArray", New);
}

}  // namespace torva::processors::extract_array
