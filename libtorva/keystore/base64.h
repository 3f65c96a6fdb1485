// Standard base64 (RFC 4648, with padding) into caller-provided buffers, so that secrets can be
// encoded and decoded inside wiped memory.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/status.h"

namespace torva::keystore {

// The encoded size of n bytes.
constexpr std::size_t Base64EncodedSize(std::size_t n) { return (n + 2) / 3 * 4; }
// An upper bound for the decoded size of n characters.
constexpr std::size_t Base64DecodedMaxSize(std::size_t n) { return n / 4 * 3 + 3; }

// Writes Base64EncodedSize(in.size()) characters to `out`.
void Base64Encode(std::string_view in, char* out);

// Decodes `in` into `out` (room for Base64DecodedMaxSize(in.size()) bytes), skipping "\r" and "\n".
// Returns the decoded size, or "illegal base64 data at input byte N" (N counts from 0 in `in`).
platform::Result<std::size_t> Base64Decode(std::string_view in, char* out);

}  // namespace torva::keystore
