#include "libtorva/reader/readjson/merge.h"

#include <string>
#include <string_view>
#include <utility>

#include "libtorva/reader/log_sink.h"
#include "libtorva/reader/readjson/json_reader.h"
#include "libtorva/reader/readjson/rfc3339.h"

namespace torva::reader::readjson {
namespace {

constexpr auto kNoSkip = [](std::string_view) { return false; };

// Merges `from` into *into in one ordered pass over both maps, so that every entry moves once
// (inserting key by key would shift the entries behind each new key). For a key in both, nested
// maps merge recursively and otherwise `overwrite` decides whether the value of `from` replaces
// the present one. Top-level keys of `from` for which skip(key) holds are left out.
template <typename Skip>
void MergeSorted(common::MapStr* into, common::MapStr from, bool overwrite, const Skip& skip) {
  if (from.empty()) return;
  if (into->empty()) {
    // The usual case for nested objects: the keys move whole.
    from.EraseIf([&](const std::string& k, const common::Value&) { return skip(k); });
    *into = std::move(from);
    return;
  }
  common::MapStr out;
  out.reserve(into->size() + from.size());
  // Keys are moved out of both maps below; both are discarded afterwards.
  auto a = into->begin(), a_end = into->end();
  auto b = from.begin(), b_end = from.end();
  while (b != b_end) {
    if (skip(b->first)) {
      ++b;
      continue;
    }
    int order = a == a_end ? 1 : a->first.compare(b->first);
    if (order < 0) {
      out.AppendOrdered(std::move(a->first)) = std::move(a->second);
      ++a;
    } else if (order > 0) {
      out.AppendOrdered(std::move(b->first)) = std::move(b->second);
      ++b;
    } else {
      common::Value& slot = out.AppendOrdered(std::move(a->first));
      if (a->second.is_map() && b->second.is_map()) {
        MergeSorted(a->second.AsMap(), std::move(*b->second.AsMap()), overwrite, kNoSkip);
        slot = std::move(a->second);
      } else {
        slot = std::move(overwrite ? b->second : a->second);
      }
      ++a;
      ++b;
    }
  }
  for (; a != a_end; ++a) out.AppendOrdered(std::move(a->first)) = std::move(a->second);
  *into = std::move(out);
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
    common::Time t;
    if (TryParseRFC3339(*s, &t)) {
      *timestamp = t;
      return;
    }
    // Parsed again only to word the error.
    Fail("JSON: Won't overwrite @timestamp because of parsing error: " +
             ParseRFC3339(*s).status().message(),
         "@timestamp not overwritten (parse error on " + *s + ")");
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
    MergeSorted(fields, std::move(keys), /*overwrite=*/false,
                [](std::string_view k) { return k == "@timestamp" || k == "@metadata"; });
    return;
  }
  const common::Value *ts = nullptr, *metadata = nullptr, *type = nullptr;
  for (const auto& [key, v] : keys) {
    // Compared as views: lengths first, then bytes.
    std::string_view k = key;
    if (k == "@timestamp") {
      ts = &v;
    } else if (k == "@metadata") {
      metadata = &v;
    } else if (k == "type") {
      type = &v;
    }
  }
  // In this order: a later recorded error replaces an earlier one.
  KeyWriter writer(fields, add_error_key, log);
  if (ts != nullptr) writer.Timestamp(*ts, timestamp);
  if (metadata != nullptr) writer.Metadata(*metadata);
  if (type != nullptr) writer.Type(*type);
  MergeSorted(fields, std::move(keys), /*overwrite=*/true, [](std::string_view k) {
    return k == "@timestamp" || k == "@metadata" || k == "type";
  });
}

void WriteJSONKeys(Event* event, common::MapStr keys, bool overwrite_keys, bool add_error_key,
                   const reader::LogFunc& log) {
  std::optional<common::Time> ts;
  WriteJSONKeys(&event->fields, &ts, std::move(keys), overwrite_keys, add_error_key, log);
  if (ts) event->timestamp = *ts;
}

namespace {

// Steps 1 to 3 of the merge on `object`, which is not inside *fields.
void PrepareObject(common::MapStr* fields, common::MapStr* object, std::string_view text,
                   const Config& config, MergedJSON* out) {
  if (!config.message_key.empty()) object->Set(config.message_key, text);
  if (object->size() == 1 && object->Find("error") != nullptr) fields->Set("message", text);
  if (!config.document_id.empty()) {
    auto id = object->GetValue(config.document_id);
    if (id.ok() && (*id)->is_string()) {
      out->id = *(*id)->AsString();
      (void)object->Delete(config.document_id);
    }
  }
}

// Step 5: `keys` (taken out of `json`) written into the root of *fields.
void MergeUnderRoot(common::MapStr* fields, common::MapStr keys, const Config& config,
                    const reader::LogFunc& log, MergedJSON* out) {
  if (common::Value* ts = fields->Find("@timestamp")) {
    if (const common::Time* t = ts->AsTime()) out->timestamp = *t;
    fields->Erase("@timestamp");
  }
  WriteJSONKeys(fields, &out->timestamp, std::move(keys), config.overwrite_keys,
                config.add_error_key, log);
}

}  // namespace

MergedJSON MergeJSONFields(common::MapStr* fields, std::string_view text, const Config& config,
                           const reader::LogFunc& log) {
  MergedJSON out;
  common::Value* json = fields->Find("json");
  if (json == nullptr || !json->is_map()) return out;
  if (config.keys_under_root) {
    // The object leaves `json` first; the steps before the merge give the same result on it.
    common::MapStr keys = std::move(*json->AsMap());
    fields->Erase("json");
    PrepareObject(fields, &keys, text, config, &out);
    MergeUnderRoot(fields, std::move(keys), config, log, &out);
    return out;
  }
  // An object still in its text (two or more members, so not a lone `error`) is left alone when
  // nothing is to be read out of it: PrepareObject would change nothing.
  if (json->is_raw() && config.message_key.empty() && config.document_id.empty()) return out;
  // `json` stays; PrepareObject may add `message` to *fields, which moves the object.
  common::MapStr object = std::move(*json->AsMap());
  PrepareObject(fields, &object, text, config, &out);
  *fields->Find("json")->AsMap() = std::move(object);
  return out;
}

MergedJSON MergeJSONObject(common::MapStr* fields, common::MapStr object, std::string_view text,
                           const Config& config, const reader::LogFunc& log) {
  if (!config.keys_under_root) {
    fields->Set("json", std::move(object));
    return MergeJSONFields(fields, text, config, log);
  }
  MergedJSON out;
  fields->Erase("json");
  PrepareObject(fields, &object, text, config, &out);
  MergeUnderRoot(fields, std::move(object), config, log, &out);
  return out;
}

}  // namespace torva::reader::readjson
