#include "libtorva/reader/readjson/merge.h"

#include <utility>

#include "libtorva/reader/log_sink.h"
#include "libtorva/reader/readjson/json_reader.h"
#include "libtorva/reader/readjson/rfc3339.h"

namespace torva::readjson {
namespace {

// Nested maps merge key by key; any other value is set only where the key is absent.
void MergeKeepExisting(common::MapStr* into, common::MapStr from) {
  for (auto& [key, value] : from) {
    common::Value* present = into->Find(key);
    if (present == nullptr) {
      into->Set(key, std::move(value));
    } else if (present->is_map() && value.is_map()) {
      MergeKeepExisting(present->AsMap(), std::move(*value.AsMap()));
    }
  }
}

// Merges with `merge`; into empty fields (the usual case under the root) the keys move whole.
template <typename Merge>
void MergeInto(common::MapStr* fields, common::MapStr keys, Merge merge) {
  if (fields->empty()) {
    *fields = std::move(keys);
  } else {
    merge(fields, std::move(keys));
  }
}

class KeyWriter {
 public:
  KeyWriter(common::MapStr* fields, bool add_error_key, const reader::LogFunc& log)
      : fields_(fields), add_error_key_(add_error_key), log_(log) {}

  void Timestamp(const common::Value& v, std::optional<common::Time>* timestamp) {
    const std::string* s = v.AsString();
    if (s == nullptr) {
      Fail("JSON: Won't overwrite @timestamp because value is not string",
           "@timestamp not overwritten (not string)");
      return;
    }
    auto ts = ParseRFC3339(*s);
    if (!ts.ok()) {
      Fail("JSON: Won't overwrite @timestamp because of parsing error: " + ts.status().message(),
           "@timestamp not overwritten (parse error on " + *s + ")");
      return;
    }
    *timestamp = *ts;
  }

  void Metadata(const common::Value& v) {
    if (!v.is_map()) Record("failed to update @metadata");
  }

  void Type(const common::Value& v) {
    const std::string* s = v.AsString();
    if (s == nullptr) {
      Fail("JSON: Won't overwrite type because value is not string",
           "type not overwritten (not string)");
      return;
    }
    if (s->empty() || (*s)[0] == '_') {
      Fail("JSON: Won't overwrite type because value is empty or starts with an underscore",
           "type not overwritten (invalid value [" + *s + "])");
      return;
    }
    fields_->Set("type", *s);
  }

 private:
  void Fail(const std::string& log_message, std::string error) {
    Log(log_message);
    Record(std::move(error));
  }
  void Log(const std::string& message) {
    if (log_) {
      log_(reader::LogLevel::kError, message);
    } else {
      reader::NamedLogger("reader_json")(reader::LogLevel::kError, message);
    }
  }
  void Record(std::string error) {
    if (add_error_key_) fields_->Set("error", ErrorObject(std::move(error)));
  }

  common::MapStr* fields_;
  bool add_error_key_;
  const reader::LogFunc& log_;
};

}  // namespace

void WriteJSONKeys(common::MapStr* fields, std::optional<common::Time>* timestamp,
                   common::MapStr keys, bool overwrite_keys, bool add_error_key,
                   const reader::LogFunc& log) {
  if (!overwrite_keys) {
    keys.EraseIf([](const std::string& k, const common::Value&) {
      return k == "@timestamp" || k == "@metadata";
    });
    MergeInto(fields, std::move(keys), MergeKeepExisting);
    return;
  }
  KeyWriter writer(fields, add_error_key, log);
  if (const common::Value* v = keys.Find("@timestamp")) writer.Timestamp(*v, timestamp);
  if (const common::Value* v = keys.Find("@metadata")) writer.Metadata(*v);
  if (const common::Value* v = keys.Find("type")) writer.Type(*v);
  keys.EraseIf([](const std::string& k, const common::Value&) {
    return k == "@timestamp" || k == "@metadata" || k == "type";
  });
  MergeInto(fields, std::move(keys),
            [](common::MapStr* into, common::MapStr from) { into->DeepUpdate(std::move(from)); });
}

void WriteJSONKeys(Event* event, common::MapStr keys, bool overwrite_keys, bool add_error_key,
                   const reader::LogFunc& log) {
  std::optional<common::Time> ts;
  WriteJSONKeys(&event->Fields, &ts, std::move(keys), overwrite_keys, add_error_key, log);
  if (ts) event->Timestamp = *ts;
}

MergedJSON MergeJSONFields(common::MapStr* fields, std::string_view text, const Config& config,
                           const reader::LogFunc& log) {
  MergedJSON out;
  common::Value* json = fields->Find("json");
  if (json == nullptr || !json->is_map()) return out;
  common::MapStr* object = json->AsMap();

  if (!config.message_key.empty()) object->Set(config.message_key, text);
  if (object->size() == 1 && object->Find("error") != nullptr) fields->Set("message", text);
  // `object` points into *fields; the Set above may have moved it.
  object = fields->Find("json")->AsMap();

  if (!config.document_id.empty()) {
    auto id = object->GetValue(config.document_id);
    if (id.ok() && (*id)->is_string()) {
      out.id = *(*id)->AsString();
      (void)object->Delete(config.document_id);
    }
  }
  if (!config.keys_under_root) return out;

  common::MapStr keys = std::move(*object);
  fields->Erase("json");
  if (common::Value* ts = fields->Find("@timestamp")) {
    if (const common::Time* t = ts->AsTime()) out.timestamp = *t;
    fields->Erase("@timestamp");
  }
  WriteJSONKeys(fields, &out.timestamp, std::move(keys), config.overwrite_keys,
                config.add_error_key, log);
  return out;
}

}  // namespace torva::readjson
