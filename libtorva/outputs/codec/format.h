// The "format" codec: each event rendered by a format string (libtorva/common/fmtstr), exactly as
// the string says and nothing else; the index name is not used.
#pragma once

#include <memory>

#include "libtorva/cfg/config.h"
#include "libtorva/common/fmtstr/fmtstr.h"
#include "libtorva/outputs/codec/codec.h"

namespace torva::outputs::codec {

inline constexpr std::string_view kFormatCodec = "format";

// Section `codec.format`.
struct FormatSettings {
  common::fmtstr::EventFormatString string;

  static void Describe(cfg::Record<FormatSettings>& r) {
    r.Field("string", &FormatSettings::string, "required");
  }
};

class FormatCodec final : public Codec {
 public:
  explicit FormatCodec(common::fmtstr::EventFormatString format) : format_(std::move(format)) {}

  // Fails as the format string's rendering does (a required field missing or without text).
  platform::Status Encode(std::string_view index, const torva::Event& event,
                          std::string* out) override;

 private:
  const common::fmtstr::EventFormatString format_;
};

// The factory behind the name "format": a nil or empty section fails with
// "empty format codec configuration"; `string` is required.
platform::Result<std::unique_ptr<Codec>> MakeFormatCodec(const cfg::Config& section,
                                                         const torva::Info& info);

}  // namespace torva::outputs::codec
