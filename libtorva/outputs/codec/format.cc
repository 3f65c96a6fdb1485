/*
 * Renders an event by evaluating a compiled format string straight into the caller's buffer.
 */
#include "libtorva/outputs/codec/format.h"

namespace torva::outputs::codec {

platform::Status FormatCodec::Encode(std::string_view, const torva::Event& event,
                                     std::string* out) {
  return format_.Eval(event, out);
}

platform::Result<std::unique_ptr<Codec>> MakeFormatCodec(const cfg::Config& section,
                                                         const torva::Info&) {
  // Checked ahead of Unpack, so an empty section gets this message and not the one about the
  // missing required "string" field.
  if (cfg::detail::IsEmptyTree(section)) {
    return platform::Status::Invalid("empty format codec configuration");
  }
  FormatSettings settings;
  SKARVEL_RETURN_IF_ERROR(section.Unpack(&settings));
  return std::unique_ptr<Codec>(new FormatCodec(std::move(settings.string)));
}

}  // namespace torva::outputs::codec
