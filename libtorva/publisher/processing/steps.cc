/*
 * Implements the event transformations a processing chain is built from, each reached through a
 * factory function that returns a Processor. A common base leads both Run and RunInPlace to one
 * Apply, whose false answer drops the event. Steps that add maps hold them as const and merge them
 * through DeepMergeFrom, or copy them whole where an event has no metadata yet, so one step serves
 * many events. The debug printer also has changing state, a codec and a buffer, and guards it with
 * a mutex.
 */
#include "libtorva/publisher/processing/steps.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>

#include "libtorva/common/generic_event.h"
#include "libtorva/logp/logger.h"
#include "libtorva/outputs/codec/json.h"
#include "libtorva/processors/in_place.h"

namespace torva::publisher::processing {
namespace {

using common::MapStr;
using common::Value;
using publisher::Processor;
using publisher::RunResult;

// A chain step: runs in place, never reports an error, and drops an event only by returning false.
class Step : public Processor, public processors::InPlace {
 public:
  RunResult Run(torva::Event event) final {
    return processors::RunByInPlace(*this, std::move(event));
  }
  // The status argument is not written, so it keeps what the caller put there; Group passes a
  // fresh Status for each member.
  bool RunInPlace(torva::Event& event, platform::Status*) final { return Apply(event); }
  // False drops the event.
  virtual bool Apply(torva::Event& event) = 0;
};

class GeneralizeEvent final : public Step {
 public:
  GeneralizeEvent(bool keep_null, size_t added_keys)
      : converter_(keep_null), added_keys_(added_keys) {}
  bool Apply(torva::Event& event) override {
    // Tested before the conversion, so only an event that arrives without fields is dropped.
    // {"a":null} without keep_null turns into an empty map and still passes.
    if (event.fields.empty()) return false;
    // Every value has a generic form, so the conversion cannot fail and never drops an event.
    event.fields = converter_.Convert(std::move(event.fields));
    // Done after the conversion, which replaces the map and may shrink it: 5 remaining fields and
    // 3 added_keys reserve room for 8.
    event.fields.reserve(event.fields.size() + added_keys_);
    return true;
  }
  std::string String() const override { return "generalizeEvent"; }

 private:
  common::GenericEventConverter converter_;
  const size_t added_keys_;
};

class MetadataStep final : public Step {
 public:
  explicit MetadataStep(MapStr meta) : meta_(std::move(meta)) {}
  bool Apply(torva::Event& event) override {
    if (!event.meta.has_value()) {
      event.meta = meta_;
    } else {
      // Values of meta_ win where both sides have a key; keys that only the event has are kept.
      DeepMergeFrom(&*event.meta, meta_, /*overwrite=*/true);
    }
    return true;
  }
  std::string String() const override { return "@metadata"; }

 private:
  const MapStr meta_;
};

class AddTagsStep final : public Step {
 public:
  explicit AddTagsStep(std::vector<std::string> tags) : tags_(std::move(tags)) {}
  // A failure of AddTags neither drops the event nor shows up as an error.
  bool Apply(torva::Event& event) override {
    (void)common::AddTags(&event.fields, tags_);
    return true;
  }
  std::string String() const override { return fmt::format("add_tags={}", fmt::join(tags_, ",")); }

 private:
  const std::vector<std::string> tags_;
};

// The top-level maps of fields added to every event are shared by all of them: an event copies a
// pointer, not the map, and copies the map only if something changes it later.
MapStr ShareMaps(MapStr fields) {
  // Only top-level maps are wrapped; maps nested in them travel along inside. In
  // {"agent":{"name":"x"},"n":1} the entry "agent" becomes shared and "n" stays a plain value.
  for (auto& entry : fields) {
    Value& value = entry.second;
    if (value.is_map() && !value.is_shared()) value = Value::Shared(std::move(*value.AsMap()));
  }
  return fields;
}

class AddFieldsStep final : public Step {
 public:
  // The sharing is set up once here, because fields_ is const afterwards.
  AddFieldsStep(MapStr fields, bool overwrite)
      : fields_(ShareMaps(std::move(fields))), overwrite_(overwrite) {}
  bool Apply(torva::Event& event) override {
    DeepMergeFrom(&event.fields, fields_, overwrite_);
    return true;
  }
  std::string String() const override { return "add_fields=" + fields_.String(); }

 private:
  const MapStr fields_;
  const bool overwrite_;
};

class DynamicFieldsStep final : public Step {
 public:
  explicit DynamicFieldsStep(std::shared_ptr<publisher::DynamicFields> fields)
      : fields_(std::move(fields)) {}
  bool Apply(torva::Event& event) override {
    // The snapshot stays valid while the owner swaps in a new map.
    std::shared_ptr<const MapStr> current = fields_->Load();
    // Null means that no map has been stored yet, and the event passes unchanged.
    if (current != nullptr) DeepMergeFrom(&event.fields, *current, /*overwrite=*/true);
    return true;
  }
  std::string String() const override { return "dynamicFields"; }

 private:
  const std::shared_ptr<publisher::DynamicFields> fields_;
};

class DebugPrint final : public Step {
 public:
  explicit DebugPrint(const torva::Info& info)
      : log_("processors"),
        index_(info.torva),
        codec_(info.version, outputs::codec::JsonSettings{.pretty = true}) {}
  bool Apply(torva::Event& event) override {
    // Held through the log call as well, since the message is formatted from buffer_, which
    // another thread could otherwise clear.
    std::lock_guard lock(mu_);
    buffer_.clear();
    // An event that cannot be encoded is simply not printed.
    if (codec_.Encode(index_, event, &buffer_).ok()) log_.Debugf("Publish event: {}", buffer_);
    return true;
  }
  std::string String() const override { return "debugPrint"; }

 private:
  logp::Logger log_;
  const std::string index_;
  outputs::codec::JsonCodec codec_;  // guarded by mu_
  std::mutex mu_;
  std::string buffer_;  // guarded by mu_, reused between events
};

class DropDisabled final : public Step {
 public:
  // Inside a Group the members after this one are not reached, because the group stops at a drop.
  bool Apply(torva::Event&) override { return false; }
  std::string String() const override { return "dropDisabled"; }
};

class TimeSeries final : public Step {
 public:
  bool Apply(torva::Event& event) override {
    event.time_series = true;
    return true;
  }
  std::string String() const override { return "timeseries"; }
};

}  // namespace

// `to` must not be null. `from` is only read, which lets a step use the same map for event after
// event.
void DeepMergeFrom(MapStr* to, const MapStr& from, bool overwrite) {
  to->DeepUpdateFrom(from, overwrite);
}

// The step classes live in the unnamed namespace, so code elsewhere can create them only through
// these factories.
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

}  // namespace torva::publisher::processing
