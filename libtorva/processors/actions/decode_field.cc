// decode_base64_field and decompress_gzip_field: decode one text field into text.
#include <fmt/format.h>

#include <string>

#include "libtorva/processors/actions/codecs.h"
#include "libtorva/processors/actions/common.h"

namespace torva::processors::actions {
namespace {

// Settings used by both processors here. An empty `field.to` means the result is written back over
// `field.from`. Without ignore_missing, which starts as false, a missing source field is an error.
struct DecodeFieldConfig {
  FromTo field;
  bool ignore_missing = false;
  bool fail_on_error = true;
  static void Describe(cfg::Record<DecodeFieldConfig>& r) {
    r.Field("field", &DecodeFieldConfig::field);
    r.Field("ignore_missing", &DecodeFieldConfig::ignore_missing);
    r.Field("fail_on_error", &DecodeFieldConfig::fail_on_error);
  }
};

// The bytes of a string, or of a list of integers 0..255 (the form bytes take in the field map).
bool BytesOf(const common::Value& v, std::string* out) {
  // A string is copied as it stands, with no check of its bytes, so binary data held in a string
  // passes through whole.
  if (const std::string* s = v.AsString()) {
    *out = *s;
    return true;
  }
  const common::List* list = v.AsList();
  if (list == nullptr) return false;
  // Appending has to start from an empty buffer, whatever the caller had in it. When a later
  // element is refused, `out` still holds the bytes before it, so it must not be used after a
  // false result.
  out->clear();
  for (const common::Value& e : *list) {
    const int64_t* i = e.AsInt();
    const uint64_t* u = e.AsUint();
    // 256 marks an element that is not an integer, so the single range test below refuses it as
    // well. A negative int64 wraps to a huge unsigned number, for example -1 to
    // 18446744073709551615, and fails the same test.
    uint64_t b = i != nullptr ? static_cast<uint64_t>(*i) : u != nullptr ? *u : 256;
    if (b > 255) return false;
    out->push_back(static_cast<char>(b));
  }
  return true;
}

// Takes strings only; a list of byte values, which DecompressGzipField accepts through BytesOf, is
// refused here.
class DecodeBase64Field final : public Processor {
 public:
  explicit DecodeBase64Field(DecodeFieldConfig c) : c_(std::move(c)), log_("decode_base64_field") {}

  RunResult Run(torva::Event event) override {
    Discipline d{c_.fail_on_error, true, "failed to decode base64 fields in processor: ", &log_};
    // There is one from/to pair, so the entry count is 1 and the lambda ignores its index.
    return RunEntries(std::move(event), d, 1,
                      [this](torva::Event& e, size_t) { return Decode(e); });
  }
  std::string String() const override { return "decode_base64_field=" + c_.field.String(); }

 private:
  // Only the final put writes to the event, so a failed fetch or decode leaves it as it was. When
  // `to` names another key, the source field stays beside the result.
  platform::Status Decode(torva::Event& event) const {
    auto value = event.GetValue(c_.field.from);
    if (!value.ok()) {
      // Only a missing key is forgiven; other fetch errors are reported even with ignore_missing,
      // under their own status code.
      if (c_.ignore_missing && IsMissing(value.status())) return platform::Status::OK();
      return platform::Status(value.status().code(),
                              fmt::format("could not fetch base64 value for key: {}, Error: {}",
                                          c_.field.from, value.status().message()));
    }
    const std::string* text = value->AsString();
    if (text == nullptr) {
      return platform::Status::Invalid(fmt::format(
          "invalid type for `from`, expecting a string received {}", value->TypeName()));
    }
    auto decoded = DecodeBase64(*text);
    if (!decoded.ok()) {
      return platform::Status::Invalid(
          fmt::format("error trying to decode {}: {}", *text, decoded.status().message()));
    }
    const std::string& to = c_.field.to.empty() ? c_.field.from : c_.field.to;
    // The put consumes the decoded text, so the copy for its failure message has to be made before
    // the move.
    std::string copy = *decoded;
    auto put = event.PutValue(to, common::Value(std::move(decoded).value()));
    if (!put.ok()) {
      return platform::Status(put.status().code(), fmt::format("could not put value: {}: {}, {}",
                                                               copy, to, put.status().message()));
    }
    return platform::Status::OK();
  }

  DecodeFieldConfig c_;
  logp::Logger log_;
};

// Follows the same fetch, convert and put steps as the base64 processor, but the source may be a
// string or a list of bytes.
class DecompressGzipField final : public Processor {
 public:
  explicit DecompressGzipField(DecodeFieldConfig c)
      : c_(std::move(c)), log_("decompress_gzip_field") {}

  RunResult Run(torva::Event event) override {
    Discipline d{c_.fail_on_error, true,
                 "Failed to decompress field in decompress_gzip_field processor: ", &log_};
    return RunEntries(std::move(event), d, 1,
                      [this](torva::Event& e, size_t) { return Decompress(e); });
  }
  std::string String() const override { return "decompress_gzip_fields=" + c_.field.String(); }

 private:
  platform::Status Decompress(torva::Event& event) const {
    auto value = event.GetValue(c_.field.from);
    if (!value.ok()) {
      if (c_.ignore_missing && IsMissing(value.status())) return platform::Status::OK();
      return platform::Status(value.status().code(),
                              fmt::format("could not fetch value for key: {}, Error: {}",
                                          c_.field.from, value.status().message()));
    }
    std::string data;
    if (!BytesOf(*value, &data)) {
      return platform::Status::Invalid(fmt::format("cannot decompress type {}", value->String()));
    }
    std::string out;
    GunzipError err;
    if (!Gunzip(data, &out, &err)) {
      // The message depends on where Gunzip stopped: a header failure names the source field, a
      // failure at another stage does not.
      if (err.stage == GunzipError::Stage::kHeader) {
        return platform::Status::Invalid(
            fmt::format("error decompressing field {}: {}", c_.field.from, err.message));
      }
      return platform::Status::Invalid(
          fmt::format("error while decompressing field: {}", err.message));
    }
    // Reached only after Gunzip has succeeded, so partial output of a failed run is not stored.
    const std::string& to = c_.field.to.empty() ? c_.field.from : c_.field.to;
    auto put = event.PutValue(to, common::Value(std::move(out)));
    if (!put.ok()) {
      return platform::Status(
          put.status().code(),
          fmt::format("could not put decompressed data: {}", put.status().message()));
    }
    return platform::Status::OK();
  }

  DecodeFieldConfig c_;
  logp::Logger log_;
};

}  // namespace

platform::Result<std::shared_ptr<Processor>> NewDecodeBase64Field(const cfg::Config& settings) {
  DecodeFieldConfig c;
  // A failed unpack returns here, so no processor is built from half-read settings.
  SKARVEL_RETURN_IF_ERROR(
      UnpackSettings(settings, &c, "fail to unpack the decode_base64_field configuration: "));
  return Make<DecodeBase64Field>(std::move(c));
}

platform::Result<std::shared_ptr<Processor>> NewDecompressGzipField(const cfg::Config& settings) {
  DecodeFieldConfig c;
  SKARVEL_RETURN_IF_ERROR(
      UnpackSettings(settings, &c, "failed to unpack the decompress_gzip_fields configuration: "));
  return Make<DecompressGzipField>(std::move(c));
}

}  // namespace torva::processors::actions
