// Turns a batch's events into data frames, one JSON document each.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "libtorva/logp/logger.h"
#include "libtorva/outputs/codec/codec.h"
#include "libtorva/outputs/ferrow/frames.h"
#include "libtorva/publisher/event.h"

namespace torva::outputs::ferrow {

class BatchEncoder {
 public:
  // `index` (already lowered) goes into every document's @metadata.
  BatchEncoder(std::unique_ptr<codec::Codec> codec, std::string index);

  // Replaces `*frames` with the frames of the events that can be encoded; `*kept` receives their
  // positions in `events`. An event that cannot be encoded is left out (logged; it would fail
  // every send again) and counted in the result.
  int Encode(std::span<const publisher::Event> events, DataFrames* frames,
             std::vector<size_t>* kept);

 private:
  std::unique_ptr<codec::Codec> codec_;
  std::string index_;
  logp::Logger log_{"ferrow"};
};

}  // namespace torva::outputs::ferrow
