/*
 * Writes one event as a single JSON object directly into the caller's buffer, without building a
 * document first. Encode emits timestamp, metadata and fields in that order, and cuts the buffer
 * back to its starting length when a value cannot be encoded.
 */
#include "libtorva/outputs/codec/json.h"

#include "libtorva/common/json_encoder.h"

namespace torva::outputs::codec {

JsonCodec::JsonCodec(std::string version, JsonSettings settings)
    : version_(std::move(version)),
      settings_(settings),
      local_layout_(common::fmtstr::DateFormat::Compile("yyyy-MM-dd'T'HH:mm:ss.SSSz").value()) {}

platform::Status JsonCodec::Encode(std::string_view index, const torva::Event& event,
                                   std::string* out) {
  const size_t at = out->size();
  common::JsonObjectWriter doc(out,
                               {.indent = settings_.pretty, .escape_html = settings_.escape_html});
  doc.Key("@timestamp");
  if (settings_.local_time) {
    // The layout produces bare text, so the quotes are added by hand; AppendJSON in the other
    // branch needs none.
    out->push_back('"');
    local_layout_.Append(event.timestamp.Local(), out);
    out->push_back('"');
  } else {
    event.timestamp.UTC().AppendJSON(out);
  }

  doc.Key("@metadata");
  common::JsonObjectWriter meta = doc.Object();
  meta.Key("torva");
  meta.StringValue(index);
  meta.Key("type");
  meta.StringValue("_doc");
  meta.Key("version");
  meta.StringValue(version_);
  platform::Status st;
  if (event.meta) st = meta.Members(*event.meta);
  meta.Close();

  // A metadata error skips the fields and is the one returned. Closing the metadata object after
  // such an error does no harm, as the resize below discards it.
  if (st.ok()) st = doc.Members(event.fields);
  if (!st.ok()) {
    out->resize(at);
    return st;
  }
  doc.Close();
  return platform::Status::OK();
}

platform::Result<std::unique_ptr<Codec>> MakeJsonCodec(const cfg::Config& section,
                                                       const torva::Info& info) {
  JsonSettings settings;
  if (!section.IsNil()) SKARVEL_RETURN_IF_ERROR(section.Unpack(&settings));
  return std::unique_ptr<Codec>(new JsonCodec(info.version, settings));
}

}  // namespace torva::outputs::codec
