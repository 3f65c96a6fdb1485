/*
 * Gives access to the parts of an event through string keys. GetValue, PutValue and Delete test a
 * key in the same order: exact reserved keys first, then the "@metadata." prefix, with the fields
 * as the fallback. Metadata is optional, so reads and deletes cope with its absence while writes
 * create it. The graceful-exit pair at the end builds a status for a requested stop and recognises
 * it by value.
 */
#include "libtorva/torva/event.h"

#include <utility>

namespace torva {
namespace {

using common::MapStr;
using common::Value;

constexpr std::string_view kTimestampKey = "@timestamp";
constexpr std::string_view kMetadataKey = "@metadata";
constexpr std::string_view kGracefulExit = "graceful exit";

// The sub-key of "@metadata.<sub>", or nullopt when `key` does not address inside the metadata.
std::optional<std::string_view> MetadataSubKey(std::string_view key) {
  // The strict size comparison keeps the index in range. For "@metadata.n" the dot sits at index 9
  // and the result is "n"; "@metadatax" has no dot there and gives nullopt.
  if (key.size() > kMetadataKey.size() && key.starts_with(kMetadataKey) &&
      key[kMetadataKey.size()] == '.') {
    return key.substr(kMetadataKey.size() + 1);
  }
  return std::nullopt;
}

}  // namespace

void Event::SetID(std::string id) {
  if (!meta) meta.emplace();
  meta->Set("_id", Value(std::move(id)));
}

platform::Result<Value> Event::GetValue(std::string_view key) const {
  if (key == kTimestampKey) return Value(timestamp);
  if (key == kMetadataKey) return meta ? Value(*meta) : Value();
  if (auto sub = MetadataSubKey(key)) {
    if (!meta) return Value();
    SKARVEL_ASSIGN_OR_RETURN(const Value* v, meta->GetValue(*sub));
    return *v;
  }
  SKARVEL_ASSIGN_OR_RETURN(const Value* v, fields.GetValue(key));
  return *v;
}

platform::Result<Value> Event::PutValue(std::string_view key, Value value) {
  if (key == kTimestampKey) {
    const common::Time* t = value.AsTime();
    // The type is checked before the assignment, so a rejected value leaves the old timestamp in
    // place.
    if (t == nullptr) return platform::Status::Invalid("value is no timestamp");
    timestamp = *t;
    return Value();
  }
  if (key == kMetadataKey) {
    MapStr* m = value.AsMap();
    if (m == nullptr) return platform::Status::Invalid("value is no map[string]interface{} type");
    meta = std::move(*m);
    return Value();
  }
  if (auto sub = MetadataSubKey(key)) {
    if (!meta) meta.emplace();
    return meta->Put(*sub, std::move(value));
  }
  return fields.Put(key, std::move(value));
}

platform::Status Event::Delete(std::string_view key) {
  if (key == kMetadataKey) {
    meta.reset();
    return platform::Status::OK();
  }
  if (auto sub = MetadataSubKey(key)) {
    if (!meta) return platform::Status::OK();
    return meta->Delete(*sub);
  }
  return fields.Delete(key);
}

platform::Result<std::string> Event::GetMetaStringValue(std::string_view key) const {
  // Absent metadata is an error here, whereas GetValue answers null in the same situation.
  if (!meta) return common::ErrKeyNotFound();
  SKARVEL_ASSIGN_OR_RETURN(const Value* v, meta->GetValue(key));
  const std::string* s = v->AsString();
  return s != nullptr ? *s : std::string();
}

void Event::SetErrorWithOption(MapStr error, bool add) {
  if (add) fields.Set("error", Value(std::move(error)));
}

platform::Status GracefulExit() { return platform::Status::Cancelled(std::string(kGracefulExit)); }

bool IsGracefulExit(const platform::Status& status) {
  // Code and text must both match, so a cancellation with another message is not taken for a
  // graceful exit.
  return status.code() == platform::Code::kCancelled && status.message() == kGracefulExit;
}

}  // namespace torva
