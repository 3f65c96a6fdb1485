// The spool file's records: one byte naming the codec (1 JSON, 2 UBJSON, 3 CBOR), then the event's
// entry, an object with the keys Timestamp (nanoseconds since the Unix epoch), Flags (the
// guaranteed flag), Meta (a map, or null) and Fields (a map), in this order, in that codec.
//
// Writing: times inside Meta and Fields become their UTC text ("2006-01-02T15:04:05.000Z"); the
// event's Private value, its time-series flag and its cache are not stored. Maps are written with
// their keys in order; a map still held as JSON text (Value::RawObject) is written from its text
// without being built, with the same keys, nulls and numbers its map would have.
//
// Reading: Timestamp comes back in the local zone, numbers as 64-bit integers (unsigned only above
// the signed range) or as Float (the form normalised events carry floats in), times as text. From
// CBOR records, the maps nested in Meta and Fields come back as maps kept as JSON text
// (Value::RawObject): they read like any map, and an output that only writes them out never
// builds them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "libtorva/publisher/event.h"
#include "libtorva/publisher/queue/spool/settings.h"
#include "platform/status.h"

namespace torva::publisher::queue::spool {

// Serialises events into one reused buffer. One thread at a time.
class Encoder {
 public:
  explicit Encoder(Codec codec) : codec_(codec) {}

  // The record of `event`, valid until the next call. Fails only for values the codec cannot carry
  // (JSON: NaN and infinite floats).
  platform::Result<std::string_view> Encode(const publisher::Event& event);
  // Drops the buffer's content and, when it has grown large, its memory.
  void Reset();

 private:
  Codec codec_;
  std::string buf_;
};

// Parses a record: "unknown codec type '<n>'" for a first byte that names no codec, the parser's
// error for anything else that is not a well-formed entry.
platform::Result<publisher::Event> Decode(std::string_view record);

}  // namespace torva::publisher::queue::spool
