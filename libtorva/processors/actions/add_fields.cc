// add_fields and add_labels: merge a fixed map into every event.
#include <optional>
#include <string>

#include "libtorva/processors/actions/common.h"

namespace torva::processors::actions {
namespace {

constexpr std::string_view kUnpackError = "fail to unpack the add_fields configuration: ";

// Holds the map to add; the instance is shared by all events, so each run merges copies of its
// values and never hands out its own.
class AddFields final : public InPlaceAction {
 public:
  explicit AddFields(common::MapStr fields) : fields_(std::move(fields)) {}
  platform::Status Apply(torva::Event& event) override {
    event.fields.DeepUpdateFrom(fields_, /*overwrite=*/true);
    return platform::Status::OK();
  }
  std::string String() const override { return "add_fields=" + fields_.String(); }

 private:
  common::MapStr fields_;
};

// The configured map under `key`; a value that is not a map fails.
platform::Result<common::MapStr> ConfiguredMap(const cfg::Config& settings, std::string_view key) {
  struct Holder {
    cfg::Value value;
  } holder;
  SKARVEL_ASSIGN_OR_RETURN(std::optional<cfg::RawValue> raw, settings.Lookup(key));
  if (!raw || raw->IsNull()) {
    return platform::Status::Invalid(
        cfg::RenderError("missing required field", settings.PathOf(key), ""));
  }
  if (!raw->IsDict()) return raw->Error("type mismatch");
  SKARVEL_ASSIGN_OR_RETURN(holder.value, raw->Config().ToValue());
  common::Value v = ToFieldValue(holder.value);
  return std::move(*v.AsMap());
}

// The map to add: under `target` as one literal key, or at the top with an empty target.
common::MapStr Placed(common::MapStr fields, const std::string& target) {
  if (target.empty()) return fields;
  common::MapStr out;
  out.Set(target, common::Value(std::move(fields)));
  return out;
}

}  // namespace

platform::Result<std::shared_ptr<Processor>> NewAddFields(const cfg::Config& settings) {
  auto fields = ConfiguredMap(settings, "fields");
  if (!fields.ok())
    return platform::Status::Invalid(std::string(kUnpackError) + fields.status().message());
  std::string target = "fields";
  if (settings.HasField("target")) {
    auto t = settings.String("target");
    if (!t.ok()) return platform::Status::Invalid(std::string(kUnpackError) + t.status().message());
    target = *t;
  }
  return Make<AddFields>(Placed(std::move(fields).value(), target));
}

platform::Result<std::shared_ptr<Processor>> NewAddLabels(const cfg::Config& settings) {
  auto labels = ConfiguredMap(settings, "labels");
  if (!labels.ok())
    return platform::Status::Invalid(std::string(kUnpackError) + labels.status().message());
  return Make<AddFields>(Placed(labels->Flatten(), "labels"));
}

}  // namespace torva::processors::actions
