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
  if (key.size() > kMetadataKey.size() && key.starts_with(kMetadataKey) &&
      key[kMetadataKey.size()] == '.') {
    return key.substr(kMetadataKey.size() + 1);
  }
  return std::nullopt;
}

}  // namespace

void Event::SetID(std::string id) {
  if (!Meta) Meta.emplace();
  Meta->Set("_id", Value(std::move(id)));
}

platform::Result<Value> Event::GetValue(std::string_view key) const {
  if (key == kTimestampKey) return Value(Timestamp);
  if (key == kMetadataKey) return Meta ? Value(*Meta) : Value();
  if (auto sub = MetadataSubKey(key)) {
    if (!Meta) return Value();
    SKARVEL_ASSIGN_OR_RETURN(const Value* v, Meta->GetValue(*sub));
    return *v;
  }
  SKARVEL_ASSIGN_OR_RETURN(const Value* v, Fields.GetValue(key));
  return *v;
}

platform::Result<Value> Event::PutValue(std::string_view key, Value value) {
  if (key == kTimestampKey) {
    const common::Time* t = value.AsTime();
    if (t == nullptr) return platform::Status::Invalid("value is no timestamp");
    Timestamp = *t;
    return Value();
  }
  if (key == kMetadataKey) {
    MapStr* m = value.AsMap();
    if (m == nullptr) return platform::Status::Invalid("value is no map[string]interface{} type");
    Meta = std::move(*m);
    return Value();
  }
  if (auto sub = MetadataSubKey(key)) {
    if (!Meta) Meta.emplace();
    return Meta->Put(*sub, std::move(value));
  }
  return Fields.Put(key, std::move(value));
}

platform::Status Event::Delete(std::string_view key) {
  if (key == kMetadataKey) {
    Meta.reset();
    return platform::Status::OK();
  }
  if (auto sub = MetadataSubKey(key)) {
    if (!Meta) return platform::Status::OK();
    return Meta->Delete(*sub);
  }
  return Fields.Delete(key);
}

platform::Result<std::string> Event::GetMetaStringValue(std::string_view key) const {
  if (!Meta) return common::ErrKeyNotFound();
  SKARVEL_ASSIGN_OR_RETURN(const Value* v, Meta->GetValue(key));
  const std::string* s = v->AsString();
  return s != nullptr ? *s : std::string();
}

void Event::SetErrorWithOption(MapStr error, bool add) {
  if (add) Fields.Set("error", Value(std::move(error)));
}

platform::Status GracefulExit() { return platform::Status::Cancelled(std::string(kGracefulExit)); }

bool IsGracefulExit(const platform::Status& status) {
  return status.code() == platform::Code::kCancelled && status.message() == kGracefulExit;
}

}  // namespace torva
