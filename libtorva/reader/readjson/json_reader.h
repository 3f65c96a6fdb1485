// Decoding each line of a log file as a JSON object, and the reader that does it in the chain.
#pragma once

#include <string>

#include "libtorva/common/json_decoder.h"
#include "libtorva/common/mapstr.h"
#include "libtorva/reader/reader.h"
#include "libtorva/reader/readjson/config.h"

namespace torva::reader::readjson {

// The object written to `error` when add_error_key is on: {"message": <message>, "type": "json"}.
common::MapStr ErrorObject(std::string message);

// Decodes lines with one reused parser; use one per thread.
//
// The first JSON value of a line is read and anything after it is ignored. Numbers become int64
// when they are base-10 integers that fit, else float64; the conversion reaches into nested
// objects and arrays.
class LineDecoder {
 public:
  // `log` receives "Error decoding JSON: <error>" at error level for lines that fail to decode
  // (unless ignore_decoding_error); null means the logger "reader_json".
  explicit LineDecoder(Config config, reader::LogFunc log = nullptr);

  // On entry *content holds the line; on return it holds the text to use for the line and
  // *object the decoded object (cleared first):
  //  - a decoded object without message_key: empty text;
  //  - with message_key holding a string: that string;
  //  - with message_key missing or not a string: empty text, and with add_error_key the object's
  //    `error` says "Key '<key>' not found" or "Value of key '<key>' is not a string";
  //  - a line that is not a JSON object (a line holding only null included): the line unchanged,
  //    and an empty object, or with add_error_key an object holding only the `error`
  //    "Error decoding JSON: <error>".
  void Decode(std::string* content, common::MapStr* object);
  // As Decode, into *slot: when the settings read nothing out of the object (no message_key,
  // document_id or keys_under_root), an object of two or more members may stay the line's JSON
  // text, a raw map that is built only when something reads it (Value::RawObject).
  void Decode(std::string* content, common::Value* slot);
  // For a line that was cut at max_bytes (reader::Message::truncated): not decoded, it takes the
  // path of a line that fails to decode with the error "line truncated at max_bytes"; the text is
  // the kept part of the line.
  void DecodeTruncated(std::string* content, common::Value* slot);

  const Config& config() const { return config_; }

 private:
  void Failed(const std::string& error, common::MapStr* object);
  // The part of Decode after the decoder: `object` is empty on entry.
  void Apply(platform::Result<common::Value> decoded, std::string* content, common::MapStr* object);

  Config config_;
  reader::LogFunc log_;
  // Whether lines may stay raw maps (see Decode); follows config_.
  bool lazy_;
  common::JsonDecoder decoder_;
  common::Value scratch_;
};

// The JSON reader of a harvester's chain; sits below StripNewline, so lines still carry their
// terminator.
class JSONReader final : public reader::Reader {
 public:
  // Reads from `below`, which must outlive this reader.
  JSONReader(reader::Reader* below, Config config, reader::LogFunc log = nullptr);

  // An error of the reader below is returned with its message unchanged. Otherwise the content
  // becomes the line's text (LineDecoder::Decode, or DecodeTruncated for a cut line) and the
  // decoded object is set under `json` in Fields (created when absent); Bytes and Ts stay.
  platform::Status Next(reader::Message* msg) override;

 private:
  reader::Reader* below_;
  LineDecoder decoder_;
};

}  // namespace torva::reader::readjson
