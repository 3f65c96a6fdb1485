/*
 * Defines the reader chain's two sentinel statuses as function-local statics, built on first use,
 * and the predicates that recognise them by comparing for equality.
 */
#include "libtorva/reader/reader.h"

namespace torva::reader {

const platform::Status& EndOfFile() {
  static const platform::Status kEOF(platform::Code::kNotFound, "EOF");
  return kEOF;
}

bool IsEndOfFile(const platform::Status& s) { return s == EndOfFile(); }

const platform::Status& ErrLineUnparsable() {
  static const platform::Status kErr(platform::Code::kInvalid, "line is unparsable");
  return kErr;
}

bool IsLineUnparsable(const platform::Status& s) { return s == ErrLineUnparsable(); }

}  // namespace torva::reader
