/*
 * Turns CSV text held in event fields into lists of strings. New unpacks and checks the settings
 * once and flattens the `fields` map into pairs of source and target. Run then takes the event
 * through Decode for one pair after another, so a later pair sees what earlier ones wrote. Decode
 * only reports a failure; Run decides by fail_on_error whether to stop and undo or to carry on.
 * Register offers New both to configurations and to scripts.
 */
#include "libtorva/processors/decode_csv_fields/decode_csv_fields.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libtorva/cfg/config.h"
#include "libtorva/common/config_value.h"
#include "libtorva/common/json_encoder.h"
#include "libtorva/processors/checks.h"
#include "libtorva/processors/decode_csv_fields/csv_reader.h"
#include "libtorva/processors/event_keys.h"

namespace torva::processors::decode_csv_fields {
namespace {

// The initialisers are the defaults, as New unpacks the settings over a fresh CsvConfig. `fields`
// stays a raw value so that New can check its shape itself and String can print it as configured.
struct CsvConfig {
  cfg::Value fields;
  std::string separator = ",";
  bool trim_leading_space = false;
  bool overwrite_keys = false;
  bool ignore_missing = false;
  bool fail_on_error = true;
  static void Describe(cfg::Record<CsvConfig>& r) {
    r.Field("fields", &CsvConfig::fields);
    r.Field("separator", &CsvConfig::separator);
    r.Field("trim_leading_space", &CsvConfig::trim_leading_space);
    r.Field("overwrite_keys", &CsvConfig::overwrite_keys);
    r.Field("ignore_missing", &CsvConfig::ignore_missing);
    r.Field("fail_on_error", &CsvConfig::fail_on_error);
  }
};

class DecodeCsvFields final : public Processor {
 public:
  DecodeCsvFields(CsvConfig c, std::vector<std::pair<std::string, std::string>> fields)
      : c_(std::move(c)), fields_(std::move(fields)) {}

  RunResult Run(torva::Event event) override {
    // A failing entry leaves the event as it found it, so a copy is needed only to undo the
    // entries before it.
    std::optional<torva::Event> kept;
    // Taken before the loop because Decode writes into `event`. With a: ta and b: tb, a failure on
    // b must also take back the ta already written.
    if (c_.fail_on_error && fields_.size() > 1) kept.emplace(event);  // maps copy deeply
    for (const auto& [source, target] : fields_) {
      platform::Status st = Decode(event, source, target);
      // Without fail_on_error the entry's error is dropped, the later entries still run and the
      // result is OK.
      if (st.ok() || !c_.fail_on_error) continue;
      return RunResult{kept ? std::move(*kept) : std::move(event), std::move(st)};
    }
    return RunResult{std::move(event), platform::Status::OK()};
  }

  std::string String() const override {
    std::string out = "decode_csv_field={\"Fields\":";
    (void)common::AppendJson(&out, common::FromConfigValue(c_.fields));
    out += fmt::format(
        ",\"IgnoreMissing\":{},\"TrimLeadingSpace\":{},\"OverwriteKeys\":{},\"FailOnError\":{},"
        "\"Separator\":",
        c_.ignore_missing, c_.trim_leading_space, c_.overwrite_keys, c_.fail_on_error);
    // Encoded as a JSON string rather than formatted in, so that a tab or a backslash comes out
    // escaped.
    common::AppendJsonString(&out, c_.separator);
    out += '}';
    return out;
  }

 private:
  // PutValue is the one write and comes last, so a failed check leaves the event untouched. Run
  // relies on this when it holds no copy.
  platform::Status Decode(torva::Event& event, const std::string& source,
                          const std::string& target) const {
    auto got = event.GetValue(source);
    if (!got.ok()) {
      // Only a missing key is forgiven; another error from GetValue still fails the entry.
      if (c_.ignore_missing && common::IsKeyNotFound(got.status())) return platform::Status::OK();
      return got.status().Wrap(fmt::format("could not fetch value for field {}", source));
    }
    const std::string* text = got->AsString();
    if (text == nullptr) {
      return platform::Status::Invalid(fmt::format("field {} is not of string type", source));
    }
    auto record = ReadFirstRecord(*text, c_.separator, c_.trim_leading_space);
    if (!record.ok()) {
      return record.status().Wrap(fmt::format("error decoding CSV from field {}", source));
    }
    // A target equal to its source is exempt, since the source is bound to exist: message: message
    // replaces "a,b" with its list even without overwrite_keys.
    if (target != source && !c_.overwrite_keys && HasEventKey(event, target)) {
      return platform::Status::Exists(fmt::format(
          "target field {} already has a value. Set the overwrite_keys flag or drop/rename the "
          "field first",
          target));
    }
    common::List list;
    list.reserve(record->size());
    for (std::string& f : *record) list.emplace_back(std::move(f));
    auto put = event.PutValue(target, common::Value(std::move(list)));
    if (!put.ok()) return put.status().Wrap(fmt::format("failed setting field {}", target));
    return platform::Status::OK();
  }

  const CsvConfig c_;
  const std::vector<std::pair<std::string, std::string>> fields_;  // source, target
};

platform::Result<std::shared_ptr<Processor>> New(const cfg::Config& settings) {
  CsvConfig c;
  platform::Status st = settings.Unpack(&c);
  if (!st.ok()) {
    return platform::Status(
        st.code(),
        fmt::format("failed to unpack the decode_csv_field configuration: {}", st.message()));
  }
  common::Value fields = common::FromConfigValue(c.fields);
  const common::MapStr* map = fields.AsMap();
  // Null passes here and ends below in "no fields to decode configured".
  if (map == nullptr && !fields.is_null()) {
    return platform::Status::Invalid(fmt::format(
        "failed to unpack the decode_csv_field configuration: fields must be a map, not {}",
        fields.TypeName()));
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  if (map != nullptr) {
    // Nested maps become dotted keys: {json: {line: out.list}} gives the pair json.line and
    // out.list.
    for (const auto& [source, target] : map->Flatten()) {
      const std::string* to = target.AsString();
      if (to == nullptr) {
        return platform::Status::Invalid(fmt::format(
            "bad destination mapping for {}: destination field must be string, not {} (got {})",
            source, target.TypeName(), target.String()));
      }
      pairs.emplace_back(source, *to);
    }
  }
  if (pairs.empty()) return platform::Status::Invalid("no fields to decode configured");
  // Counts characters, not bytes, so a two-byte ä is accepted. An empty separator counts 0 and
  // passes too; ReadFirstRecord then refuses it for each text.
  if (size_t n = CharacterCount(c.separator); n > 1) {
    return platform::Status::Invalid(
        fmt::format("separator must be a single character, got {} in string '{}'", n, c.separator));
  }
  return std::shared_ptr<Processor>(std::make_shared<DecodeCsvFields>(std::move(c), pairs));
}

}  // namespace

platform::Status Register(Registry& registry) {
  // `when` is allowed although CsvConfig has no such field. The script registration below passes
  // New without these checks, so New has to cope with absent `fields` itself.
  SKARVEL_RETURN_IF_ERROR(registry.Register(
      "decode_csv_fields",
      ConfigChecked(New, {RequireFields({"fields"}),
                          AllowedFields({"fields", "ignore_missing", "overwrite_keys", "separator",
                                         "trim_leading_space", "fail_on_error", "when"})})));
  return registry.RegisterForScripts("DecodeCSVField", New);
}

}  // namespace torva::processors::decode_csv_fields
