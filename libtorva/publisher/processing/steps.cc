#include "libtorva/publisher/processing/steps.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>

#include "libtorva/common/generic_event.h"
#include "libtorva/common/json_encoder.h"
#include "libtorva/logp/logger.h"

namespace torva::processing {
namespace {

using common::MapStr;
using common::Value;
using publisher::Processor;
using publisher::RunResult;

RunResult Pass(torva::Event event) { return RunResult{std::move(event), platform::Status::OK()}; }

class GeneralizeEvent final : public Processor {
 public:
  GeneralizeEvent(bool keep_null, size_t added_keys)
      : converter_(keep_null), added_keys_(added_keys) {}
  RunResult Run(torva::Event event) override {
    if (event.Fields.empty()) return RunResult{};
    // Every value has a generic form, so the conversion cannot fail and never drops an event.
    event.Fields = converter_.Convert(std::move(event.Fields));
    event.Fields.reserve(event.Fields.size() + added_keys_);
    return Pass(std::move(event));
  }
  std::string String() const override { return "generalizeEvent"; }

 private:
  common::GenericEventConverter converter_;
  const size_t added_keys_;
};

class MetadataStep final : public Processor {
 public:
  explicit MetadataStep(MapStr meta) : meta_(std::move(meta)) {}
  RunResult Run(torva::Event event) override {
    if (!event.Meta.has_value()) {
      event.Meta = meta_;
    } else {
      DeepMergeFrom(&*event.Meta, meta_, /*overwrite=*/true);
    }
    return Pass(std::move(event));
  }
  std::string String() const override { return "@metadata"; }

 private:
  const MapStr meta_;
};

class AddTagsStep final : public Processor {
 public:
  explicit AddTagsStep(std::vector<std::string> tags) : tags_(std::move(tags)) {}
  RunResult Run(torva::Event event) override {
    (void)common::AddTags(&event.Fields, tags_);
    return Pass(std::move(event));
  }
  std::string String() const override { return fmt::format("add_tags={}", fmt::join(tags_, ",")); }

 private:
  const std::vector<std::string> tags_;
};

class AddFieldsStep final : public Processor {
 public:
  AddFieldsStep(MapStr fields, bool overwrite)
      : fields_(std::move(fields)), overwrite_(overwrite) {}
  RunResult Run(torva::Event event) override {
    DeepMergeFrom(&event.Fields, fields_, overwrite_);
    return Pass(std::move(event));
  }
  std::string String() const override { return "add_fields=" + fields_.String(); }

 private:
  const MapStr fields_;
  const bool overwrite_;
};

class DynamicFieldsStep final : public Processor {
 public:
  explicit DynamicFieldsStep(std::shared_ptr<publisher::DynamicFields> fields)
      : fields_(std::move(fields)) {}
  RunResult Run(torva::Event event) override {
    // The snapshot stays valid while the owner swaps in a new map.
    std::shared_ptr<const MapStr> current = fields_->Load();
    if (current != nullptr) DeepMergeFrom(&event.Fields, *current, /*overwrite=*/true);
    return Pass(std::move(event));
  }
  std::string String() const override { return "dynamicFields"; }

 private:
  const std::shared_ptr<publisher::DynamicFields> fields_;
};

class DebugPrint final : public Processor {
 public:
  explicit DebugPrint(const torva::Info& info)
      : log_("processors"), index_(info.Torva), version_(info.Version) {}
  RunResult Run(torva::Event event) override {
    MapStr doc = event.Fields;
    MapStr meta{{"torva", index_}, {"type", "_doc"}, {"version", version_}};
    if (event.Meta.has_value()) meta.Update(*event.Meta);
    doc.Set("@metadata", Value(std::move(meta)));
    doc.Set("@timestamp", Value(event.Timestamp));
    std::lock_guard lock(mu_);
    buffer_.clear();
    // An event that cannot be encoded is simply not printed.
    if (common::AppendJson(&buffer_, doc, {.indent = true}).ok()) {
      log_.Debugf("Publish event: {}", buffer_);
    }
    return Pass(std::move(event));
  }
  std::string String() const override { return "debugPrint"; }

 private:
  logp::Logger log_;
  const std::string index_;
  const std::string version_;
  std::mutex mu_;
  std::string buffer_;  // guarded by mu_, reused between events
};

class DropDisabled final : public Processor {
 public:
  RunResult Run(torva::Event) override { return RunResult{}; }
  std::string String() const override { return "dropDisabled"; }
};

class TimeSeries final : public Processor {
 public:
  RunResult Run(torva::Event event) override {
    event.TimeSeries = true;
    return Pass(std::move(event));
  }
  std::string String() const override { return "timeseries"; }
};

}  // namespace

void DeepMergeFrom(MapStr* to, const MapStr& from, bool overwrite) {
  to->DeepUpdateFrom(from, overwrite);
}

std::shared_ptr<Processor> NewGeneralizeEvent(bool keep_null, size_t added_keys) {
  return std::make_shared<GeneralizeEvent>(keep_null, added_keys);
}
std::shared_ptr<Processor> NewMetadataStep(MapStr meta) {
  return std::make_shared<MetadataStep>(std::move(meta));
}
std::shared_ptr<Processor> NewAddTagsStep(std::vector<std::string> tags) {
  return std::make_shared<AddTagsStep>(std::move(tags));
}
std::shared_ptr<Processor> NewAddFieldsStep(MapStr fields, bool overwrite) {
  return std::make_shared<AddFieldsStep>(std::move(fields), overwrite);
}
std::shared_ptr<Processor> NewDynamicFieldsStep(std::shared_ptr<publisher::DynamicFields> fields) {
  return std::make_shared<DynamicFieldsStep>(std::move(fields));
}
std::shared_ptr<Processor> NewDebugPrint(const torva::Info& info) {
  return std::make_shared<DebugPrint>(info);
}
std::shared_ptr<Processor> NewDropDisabled() { return std::make_shared<DropDisabled>(); }
std::shared_ptr<Processor> NewTimeSeries() { return std::make_shared<TimeSeries>(); }

}  // namespace torva::processing
