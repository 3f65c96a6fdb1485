// Byte decoders of the decode actions: standard base64 and gzip.
#pragma once

#include <string>
#include <string_view>

#include "platform/status.h"

namespace torva::processors::actions {

// Standard-alphabet base64 with padding (RFC 4648); line feeds and carriage returns are skipped.
// Errors read "illegal base64 data at input byte <n>".
platform::Result<std::string> DecodeBase64(std::string_view text);

// The gzip-decompression failures, told apart because their messages differ.
struct GunzipError {
  enum class Stage { kHeader, kRead } stage;
  std::string message;
};

// Decompresses one or more concatenated gzip members (RFC 1952). On failure `*error` says at which
// stage it failed.
bool Gunzip(std::string_view data, std::string* out, GunzipError* error);

}  // namespace torva::processors::actions
