// Text encodings of the log input (`encoding`): every encoding decodes a file's bytes to UTF-8.
//
// The names of the table are fixed; any other name is looked up, without regard to case, among the
// labels of the WHATWG Encoding Standard. Code pages are converted through iconv.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libtorva/reader/reader.h"
#include "platform/status.h"

namespace torva::reader::readfile {

// A decoder and an encoder for one file. Decoding keeps state between calls (a stateful code page
// or a split character), so an Encoding belongs to one file.
class Encoding {
 public:
  virtual ~Encoding() = default;

  // Appends the UTF-8 form of as much of `in` as can be decoded to *out and stores the number of
  // input bytes consumed. Byte sequences that are not valid in the encoding become U+FFFD. An error
  // means the rest of `in` could not be decoded; *consumed says how far decoding got.
  virtual platform::Status Decode(std::string_view in, std::string* out, size_t* consumed) = 0;

  // The bytes of a UTF-8 text in this encoding; an error when a character has no form in it.
  virtual platform::Result<std::string> Encode(std::string_view utf8) const = 0;

  // The code unit size: a terminator is searched only at multiples of it from a line's start.
  virtual size_t UnitSize() const { return 1; }

  // How much of `in` ends on a character boundary: that prefix decodes alone exactly as it would
  // as the start of a longer text, so a long line can be decoded piece by piece. Encodings whose
  // Decode reports an incomplete last character as an error (with *consumed before it) keep the
  // default, the whole of `in`.
  virtual size_t CompleteLength(std::string_view in) const { return in.size(); }

  // True when decoding passes bytes through unchanged.
  virtual bool IsPlain() const { return false; }
};

// Creates the encoding for one open file; byte-order-mark encodings read the file's first bytes.
using EncodingFactory =
    std::function<platform::Result<std::unique_ptr<Encoding>>(reader::ByteStream& file)>;

// The factory for a configured name ("" means "plain"), or nullopt for an unknown name.
std::optional<EncodingFactory> FindEncoding(std::string_view name);

// The error of a byte-order-mark encoding for a file too short to hold a mark.
bool IsShortSource(const platform::Status& s);

// The plain encoding, for tests and for callers that need no look-up.
std::unique_ptr<Encoding> NewPlainEncoding();

}  // namespace torva::reader::readfile
