// drop_event, drop_fields and include_fields.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libtorva/common/json_encoder.h"
#include "libtorva/processors/actions/common.h"

namespace torva::processors::actions {
namespace {

// The field that events always keep.
constexpr std::string_view kMandatory = "type";

// The empty optional is what marks the event as dropped; the status stays OK because a drop is not
// a failure.
class DropEvent final : public Processor {
 public:
  RunResult Run(torva::Event) override { return RunResult{std::nullopt, platform::Status::OK()}; }
  std::string String() const override { return "drop_event"; }
};

// Read by both drop_fields and include_fields, though only DropFields looks at ignore_missing.
struct FieldsConfig {
  std::vector<std::string> fields;
  bool ignore_missing = false;
  static void Describe(cfg::Record<FieldsConfig>& r) {
    r.Field("fields", &FieldsConfig::fields);
    r.Field("ignore_missing", &FieldsConfig::ignore_missing);
  }
};

class DropFields final : public InPlaceAction {
 public:
  explicit DropFields(FieldsConfig c) : c_(std::move(c)) {
    // Every entry equal to "type" is taken out before first use, so Apply does not try to delete
    // it and String does not list it. The comparison is exact: a name such as "type.name" stays in
    // the list.
    std::erase(c_.fields, std::string(kMandatory));
  }

  // A failed delete does not stop the loop. The remaining fields are still tried, deletions
  // already made stay, and the failures are joined into one error.
  platform::Status Apply(torva::Event& event) override {
    std::vector<std::string> errors;
    for (const std::string& field : c_.fields) {
      platform::Status st = event.Delete(field);
      if (st.ok() || (c_.ignore_missing && common::IsKeyNotFound(st))) continue;
      errors.push_back(fmt::format("failed to drop field [{}]: {}", field, st.message()));
    }
    if (errors.empty()) return platform::Status::OK();
    return platform::Status::Error(fmt::format("{}", fmt::join(errors, "; ")));
  }

  std::string String() const override {
    std::string out = "drop_fields={\"Fields\":[";
    for (size_t i = 0; i < c_.fields.size(); ++i) {
      if (i > 0) out += ",";
      common::AppendJsonString(&out, c_.fields[i]);
    }
    out += "],\"IgnoreMissing\":";
    out += c_.ignore_missing ? "true}" : "false}";
    return out;
  }

 private:
  FieldsConfig c_;
};

// Copies the listed fields into a new map instead of deleting the others.
class IncludeFields final : public Processor {
 public:
  explicit IncludeFields(std::vector<std::string> fields) : fields_(std::move(fields)) {
    // The search keeps a configured "type" from being listed twice.
    if (std::find(fields_.begin(), fields_.end(), kMandatory) == fields_.end()) {
      fields_.emplace_back(kMandatory);
    }
  }

  RunResult Run(torva::Event event) override {
    common::MapStr kept;
    std::vector<std::string> errors;
    for (const std::string& field : fields_) {
      auto v = event.GetValue(field);
      if (!v.ok()) {
        // A listed field that the event lacks is skipped silently. Other fetch errors are
        // collected while the loop goes on.
        if (!common::IsKeyNotFound(v.status())) errors.push_back(v.status().message());
        continue;
      }
      auto put = kept.Put(field, std::move(v).value());
      if (!put.ok()) errors.push_back(put.status().message());
    }
    // The swap waits for the end of the loop because GetValue still needs the old fields. It also
    // happens when errors were collected, so the event then carries whatever could be copied.
    event.fields = std::move(kept);
    if (errors.empty()) return RunResult{std::move(event), platform::Status::OK()};
    return RunResult{std::move(event),
                     platform::Status::Error(fmt::format("{}", fmt::join(errors, ", ")))};
  }

  std::string String() const override {
    return fmt::format("include_fields={}", fmt::join(fields_, ", "));
  }

 private:
  std::vector<std::string> fields_;
};

}  // namespace

platform::Result<std::shared_ptr<Processor>> NewDropEvent(const cfg::Config&) {
  // DropEvent has no state, so one instance can serve every caller. A function-local static is
  // initialised once even when threads arrive together.
  static const std::shared_ptr<Processor> kShared = std::make_shared<DropEvent>();
  return kShared;
}

platform::Result<std::shared_ptr<Processor>> NewDropFields(const cfg::Config& settings) {
  FieldsConfig c;
  SKARVEL_RETURN_IF_ERROR(
      UnpackSettings(settings, &c, "fail to unpack the drop_fields configuration: "));
  return Make<DropFields>(std::move(c));
}

platform::Result<std::shared_ptr<Processor>> NewIncludeFields(const cfg::Config& settings) {
  FieldsConfig c;
  SKARVEL_RETURN_IF_ERROR(
      UnpackSettings(settings, &c, "fail to unpack the include_fields configuration: "));
  // Only the names are passed on; Run skips missing fields whatever ignore_missing says.
  return Make<IncludeFields>(std::move(c.fields));
}

}  // namespace torva::processors::actions
