// truncate_fields: shortens text fields to a number of bytes or characters.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <string>
#include <vector>

#include "libtorva/processors/actions/common.h"

namespace torva::processors::actions {
namespace {

struct TruncateConfig {
  std::vector<std::string> fields;
  std::optional<int64_t> max_bytes;
  std::optional<int64_t> max_characters;
  bool ignore_missing = false;
  bool fail_on_error = false;
  static void Describe(cfg::Record<TruncateConfig>& r) {
    r.Field("fields", &TruncateConfig::fields);
    r.Field("max_bytes", &TruncateConfig::max_bytes, "min=0");
    r.Field("max_characters", &TruncateConfig::max_characters, "min=0");
    r.Field("ignore_missing", &TruncateConfig::ignore_missing);
    r.Field("fail_on_error", &TruncateConfig::fail_on_error);
  }
};

// Length of the UTF-8 sequence at `s[i]`, or 0 when the byte does not start a valid one.
size_t ValidRuneLen(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (cc & 0x3f);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
      (cp >= 0xd800 && cp <= 0xdfff)) {
    return 0;
  }
  return n;
}

// Cuts `text` to its first `limit` characters (an invalid byte is one character and is written
// as U+FFFD in the result); false when it has no more than `limit` characters and stays as it is.
// Only the characters that are kept are looked at.
bool TruncateCharacters(std::string* text, size_t limit) {
  std::string_view s = *text;
  size_t end = 0;
  bool invalid = false;
  for (size_t count = 0; count < limit && end < s.size(); ++count) {
    if (static_cast<unsigned char>(s[end]) < 0x80) {
      ++end;
      continue;
    }
    size_t n = ValidRuneLen(s, end);
    invalid |= n == 0;
    end += n == 0 ? 1 : n;
  }
  if (end == s.size()) return false;
  if (!invalid) {
    text->resize(end);
    return true;
  }
  std::string out;
  out.reserve(end + 8);
  for (size_t i = 0; i < end;) {
    size_t n = ValidRuneLen(s, i);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  *text = std::move(out);
  return true;
}

const std::vector<std::string>& TruncatedTag() {
  static const std::vector<std::string> kTag = {"truncated"};
  return kTag;
}

class TruncateFields final : public InPlaceAction {
 public:
  explicit TruncateFields(TruncateConfig c)
      : c_(std::move(c)),
        by_bytes_(c_.max_bytes.value_or(0) > 0),
        limit_(static_cast<size_t>(by_bytes_ ? *c_.max_bytes : c_.max_characters.value_or(0))),
        log_("truncate_fields") {}

  platform::Status Apply(torva::Event& event) override {
    Discipline d{c_.fail_on_error, false, "Failed to truncate fields: ", &log_};
    return ApplyEntries(event, d, c_.fields.size(),
                        [this](torva::Event& e, size_t i) { return Truncate(e, c_.fields[i]); });
  }

  std::string String() const override {
    return fmt::format("truncate_fields={}{}={}", fmt::join(c_.fields, ", "),
                       by_bytes_ ? "max_bytes" : "max_characters", limit_);
  }

 private:
  platform::Status Truncate(torva::Event& event, const std::string& field) const {
    // A key of the field map is shortened where it stands; the event's own keys ("@timestamp",
    // "@metadata...") go through its get and put, which copy.
    const bool in_place = field.empty() || field[0] != '@';
    common::Value copy;
    common::Value* v = &copy;
    if (in_place) {
      auto got = event.fields.GetValue(field);
      if (!got.ok()) return FetchError(got.status(), field);
      v = *got;
    } else {
      auto got = event.GetValue(field);
      if (!got.ok()) return FetchError(got.status(), field);
      copy = std::move(*got);
    }
    if (common::List* bytes = v->AsList()) return TruncateBytes(event, field, in_place, bytes);
    std::string* text = v->AsString();
    if (text == nullptr) {
      return platform::Status::Invalid(fmt::format("value cannot be truncated: {}", v->String()));
    }
    bool shortened = false;
    if (by_bytes_) {
      if (text->size() > limit_) {
        text->resize(limit_);
        shortened = true;
      }
    } else {
      shortened = TruncateCharacters(text, limit_);
    }
    if (!shortened) return platform::Status::OK();
    if (!in_place) {
      auto put = event.PutValue(field, std::move(copy));
      if (!put.ok()) {
        return platform::Status(
            put.status().code(),
            fmt::format("could not add truncated string value for key: {}, Error: {}", field,
                        put.status().message()));
      }
    }
    (void)common::AddTagsWithKey(&event.fields, "log.flags", TruncatedTag());
    return platform::Status::OK();
  }

  platform::Status FetchError(const platform::Status& st, const std::string& field) const {
    if (c_.ignore_missing && IsMissing(st)) return platform::Status::OK();
    return st.Wrap(fmt::format("could not fetch value for key: {}", field));
  }

  // A list of byte values is cut by bytes in both modes. `bytes` is the event's own list when
  // `in_place`, otherwise a copy that is put back.
  platform::Status TruncateBytes(torva::Event& event, const std::string& field, bool in_place,
                                 common::List* bytes) const {
    for (const common::Value& b : *bytes) {
      if (b.AsInt() == nullptr && b.AsUint() == nullptr) {
        return platform::Status::Invalid(
            fmt::format("value cannot be truncated: {}", common::Value(*bytes).String()));
      }
    }
    if (bytes->size() <= limit_) return platform::Status::OK();
    bytes->resize(limit_);
    if (!in_place) {
      auto put = event.PutValue(field, common::Value(std::move(*bytes)));
      if (!put.ok()) {
        return platform::Status(
            put.status().code(),
            fmt::format("could not add truncated byte slice value for key: {}, Error: {}", field,
                        put.status().message()));
      }
    }
    (void)common::AddTagsWithKey(&event.fields, "log.flags", TruncatedTag());
    return platform::Status::OK();
  }

  TruncateConfig c_;
  bool by_bytes_;
  size_t limit_;
  logp::Logger log_;
};

}  // namespace

platform::Result<std::shared_ptr<Processor>> NewTruncateFields(const cfg::Config& settings) {
  TruncateConfig c;
  SKARVEL_RETURN_IF_ERROR(
      UnpackSettings(settings, &c, "fail to unpack the truncate_fields configuration: "));
  return Make<TruncateFields>(std::move(c));
}

}  // namespace torva::processors::actions
