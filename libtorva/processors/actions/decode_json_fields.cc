// decode_json_fields: parses JSON text fields into values.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "libtorva/common/json_decoder.h"
#include "libtorva/processors/actions/common.h"
#include "libtorva/processors/actions/json_keys.h"

namespace torva::processors::actions {
namespace {

struct DecodeJSONConfig {
  std::vector<std::string> fields;
  int64_t max_depth = 1;
  bool overwrite_keys = false;
  bool add_error_key = false;
  bool process_array = false;
  std::optional<std::string> target;
  std::string document_id;
  static void Describe(cfg::Record<DecodeJSONConfig>& r) {
    r.Field("fields", &DecodeJSONConfig::fields);
    r.Field("max_depth", &DecodeJSONConfig::max_depth, "min=1");
    r.Field("overwrite_keys", &DecodeJSONConfig::overwrite_keys);
    r.Field("add_error_key", &DecodeJSONConfig::add_error_key);
    r.Field("process_array", &DecodeJSONConfig::process_array);
    r.Field("target", &DecodeJSONConfig::target);
    r.Field("document_id", &DecodeJSONConfig::document_id);
  }
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the first JSON value of `text` by its brackets and quotes (not validating), or npos
// when its brackets do not close.
size_t FirstValueEnd(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  if (i == text.size()) return i;
  char c = text[i];
  if (c != '{' && c != '[' && c != '"') {
    while (i < text.size() && !IsSpace(text[i]) &&
           std::string_view(",]}[{\"").find(text[i]) == std::string_view::npos) {
      ++i;
    }
    return i;
  }
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    char ch = text[i];
    if (in_string) {
      if (ch == '\\') {
        ++i;
      } else if (ch == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == '{' || ch == '[') {
      ++depth;
    } else if (ch == '}' || ch == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

// Integers beyond int64 become floats, in this map and everything below it.
void ConvertNumbers(common::Value& v) {
  if (const uint64_t* u = v.AsUint()) {
    if (*u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      v = common::Value(static_cast<double>(*u));
    } else {
      v = common::Value(static_cast<int64_t>(*u));
    }
  } else if (common::MapStr* m = v.AsMap()) {
    for (auto& [k, child] : *m) ConvertNumbers(child);
  } else if (common::List* l = v.AsList()) {
    for (auto& child : *l) ConvertNumbers(child);
  }
}

bool IsStructure(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s.size() >= 2 &&
         ((s.front() == '{' && s.back() == '}') || (s.front() == '[' && s.back() == ']'));
}

// `lazy`: the caller does not look into the decoded value, so an object may stay as its text.
platform::Result<common::Value> DecodeText(std::string_view text, int64_t depth, bool process_array,
                                           bool lazy) {
  thread_local common::JsonDecoder decoder;
  if (depth <= 1 && lazy) {
    // An object decoded with int64_or_float reads its numbers as ConvertNumbers leaves them, so it
    // may stay as its text: its map is built only if something reads it, and the outputs write the
    // text as it is. A text that decodes whole is one value, so the scan for a second one below is
    // not needed. Any other kind of value is decoded again the usual way (a number beyond int64
    // outside an object stays what it is).
    auto v = decoder.Decode(text, {.int64_or_float = true, .lazy_objects = true});
    if (v.ok() && v->is_map()) return std::move(v).value();
  }
  size_t end = FirstValueEnd(text);
  if (end != std::string_view::npos) {
    size_t rest = end;
    while (rest < text.size() && IsSpace(text[rest])) ++rest;
    if (rest < text.size() && text[rest] != ']' && text[rest] != '}') {
      // The first value must itself be valid before what follows matters.
      SKARVEL_RETURN_IF_ERROR(decoder.Decode(text.substr(0, end)).status());
      return platform::Status::Invalid("multiple json elements found");
    }
  }
  SKARVEL_ASSIGN_OR_RETURN(common::Value v, decoder.Decode(text));
  if (v.is_map()) ConvertNumbers(v);
  if (depth <= 1) return v;
  if (v.is_list() && !process_array) return platform::Status::Invalid("processing skipped");
  auto expand = [&](common::Value& item) {
    const std::string* s = item.AsString();
    if (s == nullptr || !IsStructure(*s)) return;
    auto inner = DecodeText(*s, depth - 1, process_array, /*lazy=*/false);
    if (inner.ok()) item = std::move(inner).value();
  };
  if (common::List* l = v.AsList()) {
    for (auto& item : *l) expand(item);
  } else if (common::MapStr* m = v.AsMap()) {
    for (auto& [k, item] : *m) expand(item);
  }
  return v;
}

class DecodeJSONFields final : public Processor {
 public:
  explicit DecodeJSONFields(DecodeJSONConfig c) : c_(std::move(c)), log_("decode_json_fields") {}

  RunResult Run(torva::Event event) override {
    std::vector<std::string> errors;
    for (const std::string& field : c_.fields) {
      platform::Status st = DecodeField(event, field);
      if (!st.ok()) errors.push_back(st.message());
    }
    if (errors.empty()) return RunResult{std::move(event), platform::Status::OK()};
    return RunResult{std::move(event),
                     platform::Status::Invalid(fmt::format("{}", fmt::join(errors, ", ")))};
  }

  std::string String() const override {
    return fmt::format("decode_json_fields={}", fmt::join(c_.fields, ", "));
  }

 private:
  platform::Status DecodeField(torva::Event& event, const std::string& field) const {
    auto got = event.GetValue(field);
    if (!got.ok()) {
      if (common::IsKeyNotFound(got.status())) return platform::Status::OK();
      log_.Debugf("Error trying to GetValue for field : {} in event : {}", field,
                  event.fields.String());
      return got.status();
    }
    const std::string* text = got->AsString();
    if (text == nullptr) return platform::Status::OK();
    const std::string& target = c_.target ? *c_.target : field;
    // The value is only put into the event when neither a document id nor the root target needs
    // its members here.
    const bool lazy = c_.document_id.empty() && !target.empty();
    auto decoded = DecodeText(*text, c_.max_depth, c_.process_array, lazy);
    if (!decoded.ok()) {
      log_.Debugf("Error trying to unmarshal {}", *text);
      return decoded.status();
    }
    common::Value value = std::move(decoded).value();
    std::optional<std::string> id;
    if (!c_.document_id.empty()) {
      if (common::MapStr* m = value.AsMap()) {
        auto idv = m->GetValue(c_.document_id);
        if (idv.ok() && (*idv)->is_string()) {
          id = *(*idv)->AsString();
          (void)m->Delete(c_.document_id);
        }
      }
    }
    if (target.empty()) {
      common::MapStr* m = value.AsMap();
      if (m == nullptr) return platform::Status::Invalid("failed to add target to root");
      WriteJSONKeys(&event, std::move(*m), c_.overwrite_keys, c_.add_error_key, log_);
    } else {
      // The text is kept for the message: the value is moved into the event.
      auto put = event.PutValue(target, std::move(value));
      if (!put.ok()) {
        log_.Debugf("Error trying to Put value {} for field : {}", *text, target);
        return put.status();
      }
    }
    if (id) event.SetID(std::move(*id));
    return platform::Status::OK();
  }

  DecodeJSONConfig c_;
  logp::Logger log_;
};

}  // namespace

platform::Result<std::shared_ptr<Processor>> NewDecodeJSONFields(const cfg::Config& settings) {
  DecodeJSONConfig c;
  platform::Status st = settings.Unpack(&c);
  if (!st.ok()) {
    logp::Logger("decode_json_fields").Warnf("Error unpacking config for decode_json_fields");
    return platform::Status(st.code(),
                            "fail to unpack the decode_json_fields configuration: " + st.message());
  }
  return Make<DecodeJSONFields>(std::move(c));
}

}  // namespace torva::processors::actions
