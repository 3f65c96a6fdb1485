#include "libtorva/reader/readjson/json_reader.h"

#include <string_view>
#include <utility>

#include "libtorva/reader/log_sink.h"

namespace torva::reader::readjson {
namespace {

// The line's terminator is still attached. JSON allows only blanks, tabs, carriage returns and
// line feeds after the value; the other terminators would send the decoder to its slow path for
// text that follows the value, so they are cut off first.
std::string_view WithoutTerminator(std::string_view line) {
  static constexpr std::string_view kMultiByte[] = {"\xE2\x80\xA8", "\xE2\x80\xA9", "\xC2\x85"};
  for (std::string_view t : kMultiByte) {
    if (line.ends_with(t)) {
      line.remove_suffix(t.size());
      break;
    }
  }
  while (!line.empty()) {
    char c = line.back();
    if (c != '\n' && c != '\r' && c != '\v' && c != '\f' && c != '\0' && c != '\x85') break;
    line.remove_suffix(1);
  }
  return line;
}

}  // namespace

common::MapStr ErrorObject(std::string message) {
  return common::MapStr{{"message", std::move(message)}, {"type", "json"}};
}

LineDecoder::LineDecoder(Config config, reader::LogFunc log)
    : config_(std::move(config)),
      log_(log ? std::move(log) : reader::NamedLogger("reader_json")),
      lazy_(config_.message_key.empty() && config_.document_id.empty() &&
            !config_.keys_under_root) {}

void LineDecoder::Decode(std::string* content, common::Value* slot) {
  auto decoded =
      decoder_.Decode(WithoutTerminator(*content),
                      {.first_value_only = true, .int64_or_float = true, .lazy_objects = lazy_});
  if (decoded.ok() && decoded->is_raw()) {
    *slot = std::move(decoded).value();
    content->clear();
    return;
  }
  common::MapStr* object = &slot->EmplaceMap();
  Apply(std::move(decoded), content, object);
}

void LineDecoder::DecodeTruncated(std::string* content, common::Value* slot) {
  (void)content;  // the kept part of the line stays the text
  Failed("line truncated at max_bytes", &slot->EmplaceMap());
}

void LineDecoder::Decode(std::string* content, common::MapStr* object) {
  object->clear();
  Apply(decoder_.Decode(WithoutTerminator(*content),
                        {.first_value_only = true, .int64_or_float = true}),
        content, object);
}

void LineDecoder::Apply(platform::Result<common::Value> decoded, std::string* content,
                        common::MapStr* object) {
  if (!decoded.ok()) return Failed(decoded.status().message(), object);
  scratch_ = std::move(decoded).value();
  common::MapStr* m = scratch_.AsMap();
  if (m == nullptr) {
    // A lone null decodes to no object and no error.
    std::string error = scratch_.is_null() ? "<nil>"
                                           : "invalid JSON: expected an object but got " +
                                                 std::string(scratch_.TypeName());
    return Failed(error, object);
  }
  *object = std::move(*m);

  if (config_.message_key.empty()) {
    content->clear();
    return;
  }
  const common::Value* text = object->Find(config_.message_key);
  if (text != nullptr && text->is_string()) {
    content->assign(*text->AsString());
    return;
  }
  content->clear();
  if (!config_.add_error_key) return;
  std::string error = text == nullptr
                          ? "Key '" + config_.message_key + "' not found"
                          : "Value of key '" + config_.message_key + "' is not a string";
  object->Set("error", ErrorObject(std::move(error)));
}

// The line itself stays the text.
void LineDecoder::Failed(const std::string& error, common::MapStr* object) {
  if (!config_.ignore_decoding_error) {
    log_(reader::LogLevel::kError, "Error decoding JSON: " + error);
  }
  object->clear();
  if (config_.add_error_key) object->Set("error", ErrorObject("Error decoding JSON: " + error));
}

JSONReader::JSONReader(reader::Reader* below, Config config, reader::LogFunc log)
    : below_(below), decoder_(std::move(config), std::move(log)) {}

platform::Status JSONReader::Next(reader::Message* msg) {
  platform::Status st = below_->Next(msg);
  if (!st.ok()) return st;
  if (!msg->fields) msg->fields.emplace();
  // Decoded in place: the object is not moved again.
  common::Value& slot = (*msg->fields)["json"];
  if (msg->truncated) {
    decoder_.DecodeTruncated(&msg->content, &slot);
  } else {
    decoder_.Decode(&msg->content, &slot);
  }
  return platform::Status::OK();
}

}  // namespace torva::reader::readjson
