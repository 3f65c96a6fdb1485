/*
 * Encodes events straight into the frame buffer and notes each position only after its frame is
 * finished, so frame k belongs to the event at `(*kept)[k]`. With three events of which the second
 * fails, two frames remain, `kept` is {0, 2} and the result is 1.
 */
#include "libtorva/outputs/ferrow/encoder.h"

#include "libtorva/common/mapstr_format.h"

namespace torva::outputs::ferrow {

BatchEncoder::BatchEncoder(std::unique_ptr<codec::Codec> codec, std::string index)
    : codec_(std::move(codec)), index_(std::move(index)) {}

int BatchEncoder::Encode(std::span<const publisher::Event> events, DataFrames* frames,
                         std::vector<size_t>* kept) {
  frames->Clear();
  kept->clear();
  int dropped = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    std::string* out = frames->Begin();
    platform::Status st = codec_->Encode(index_, events[i].content, out);
    if (!st.ok()) {
      // Takes back the frame begun above, so that nothing the codec wrote before failing goes out
      // as a document.
      frames->Abandon();
      ++dropped;
      log_.Errorf("Dropping an event that cannot be encoded: {}", st.message());
      log_.Debugf("Failed to encode event: {}", events[i].content.fields);
      continue;
    }
    frames->Finish();
    kept->push_back(i);
  }
  return dropped;
}

}  // namespace torva::outputs::ferrow
