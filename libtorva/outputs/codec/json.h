// The "json" codec: the whole event as one JSON document.
//
// Layout, in this order: "@timestamp" (the event's timestamp), "@metadata" (an object of "torva" =
// the index name given to Encode, "type" = "_doc", "version" = the agent version, then the event's
// metadata entries), then the event's fields. Times are written in UTC as
// "yyyy-MM-ddTHH:mm:ss.SSSZ"; with `localtime` the event's "@timestamp" is written on the local
// clock with its offset ("2020-06-01T10:05:09.120+02:00"), while times inside fields stay in UTC.
// Map members follow their key order. One line unless `pretty` is set.
#pragma once

#include <memory>
#include <string>

#include "libtorva/cfg/config.h"
#include "libtorva/common/fmtstr/date_format.h"
#include "libtorva/outputs/codec/codec.h"

namespace torva::outputs::codec {

inline constexpr std::string_view kJsonCodec = "json";

// Section `codec.json`.
struct JsonSettings {
  bool pretty = false;       // indent by two blanks per level
  bool escape_html = false;  // write <, > and & as \u003c, \u003e, \u0026
  bool local_time = false;   // "@timestamp" on the local clock with its offset

  static void Describe(cfg::Record<JsonSettings>& r) {
    r.Field("pretty", &JsonSettings::pretty);
    r.Field("escapehtml", &JsonSettings::escape_html);
    r.Field("localtime", &JsonSettings::local_time);
  }
};

class JsonCodec final : public Codec {
 public:
  JsonCodec(std::string version, JsonSettings settings);

  // Fails only for values JSON cannot carry (NaN and infinite floats).
  platform::Status Encode(std::string_view index, const torva::Event& event,
                          std::string* out) override;

 private:
  const std::string version_;
  const JsonSettings settings_;
  common::fmtstr::DateFormat local_layout_;
};

// The factory behind the name "json": `section` may be nil (all settings off).
platform::Result<std::unique_ptr<Codec>> MakeJsonCodec(const cfg::Config& section,
                                                       const torva::Info& info);

}  // namespace torva::outputs::codec
