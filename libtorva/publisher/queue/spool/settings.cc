/*
 * Checks the disk spool's settings and converts their text forms. Validate goes through all the
 * rules and joins what fails into one status, using ParseCodec for the codec name and ModeText to
 * show a bad mode. EffectiveFlushTimeout works differently: a short time-out is raised, not
 * reported.
 */
#include "libtorva/publisher/queue/spool/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "libtorva/publisher/queue/spool/pagefile/format.h"

namespace torva::publisher::queue::spool {

platform::Result<Codec> ParseCodec(std::string_view name) {
  std::string lower(name);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "json") return Codec::kJSON;
  if (lower == "ubjson") return Codec::kUBJSON;
  if (lower == "cbor") return Codec::kCBOR;
  return platform::Status::Invalid(fmt::format("codec '{}' not available", name));
}

std::string ModeText(uint32_t mode) {
  std::string s = "-rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    // Bit 8 - i belongs to place 1 + i: for i = 0 that is 0400, the owner's read bit.
    if ((mode & (1u << (8 - i))) == 0) s[1 + i] = '-';
  }
  // Set-user-id, set-group-id and sticky show in the execute places.
  auto special = [&](uint32_t bit, size_t at, char with_x, char without_x) {
    // A capital means the execute bit is off: 04600 turns the '-' at 3 into 'S', 04755 turns the
    // 'x' there into 's'.
    if (mode & bit) s[at] = s[at] == '-' ? without_x : with_x;
  };
  special(04000, 3, 's', 'S');
  special(02000, 6, 's', 'S');
  special(01000, 9, 't', 'T');
  return s;
}

platform::Status Settings::Validate() const {
  std::vector<platform::Status> errors;
  auto fail = [&](std::string text) {
    errors.push_back(platform::Status::Invalid(std::move(text)));
  };
  if (file_size.bytes < (uint64_t{1} << 20)) fail("max size must be larger 1MiB");
  const uint32_t mode = file_permissions.mode;
  if ((mode & ~uint32_t{0777}) != 0) {
    fail(fmt::format("permissions {} are not regular file permissions", ModeText(mode)));
  }
  if ((mode & 0400) == 0) fail("file must be readable by current user");
  if ((mode & 0200) == 0) fail("file must be writable by current user");
  if (file_page_size.bytes >= file_size.bytes) {
    fail(fmt::format("page_size ({}) must be less then size ({})", file_page_size.bytes,
                     file_size.bytes));
  }
  // The page file's own limits: a page holds a header, and the length of a page's used bytes.
  if (file_page_size.bytes < pagefile::kMinPageSize) {
    fail(fmt::format("page_size ({}) must be at least {}", file_page_size.bytes,
                     pagefile::kMinPageSize));
  } else if (file_page_size.bytes > pagefile::kMaxPageSize) {
    fail(fmt::format("page_size ({}) must be at most 1GiB", file_page_size.bytes));
  }
  // Just the error is kept here; DiskSpool::New parses the name again for the value.
  if (auto codec = ParseCodec(write_codec); !codec.ok()) errors.push_back(codec.status());
  return platform::Status::Join(errors);
}

std::chrono::nanoseconds EffectiveFlushTimeout(const Settings& s) {
  // The template argument is spelled out because std::max cannot deduce one type from nanoseconds
  // and milliseconds.
  return std::max<std::chrono::nanoseconds>(s.write_flush_timeout, std::chrono::milliseconds(100));
}

}  // namespace torva::publisher::queue::spool
