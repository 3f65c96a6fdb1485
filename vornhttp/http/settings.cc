/*
 * Loads the section over the defaults and checks the result: an unpacking error ends it at once,
 * while rule violations are gathered and returned together.
 */
#include "vornhttp/http/settings.h"

#include <string>
#include <string_view>
#include <vector>

namespace vornhttp::http {

namespace {

// For the key url the text reads: missing required field accessing 'url'.
platform::Status Invalid(std::string_view message, std::string_view key) {
  return platform::Status::Invalid(std::string(message) + " accessing '" + std::string(key) + "'");
}

bool HasControlCharacter(std::string_view s) {
  // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, pass; as negative signed chars they
  // would count as below 0x20.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

platform::Status Settings::Verify() const {
  std::vector<platform::Status> errors;
  if (url.empty()) errors.push_back(Invalid("missing required field", "url"));
  if (app_id.empty()) errors.push_back(Invalid("missing required field", "app_id"));
  // An empty app_id has no characters to refuse, so it is reported once, as missing.
  if (HasControlCharacter(app_id)) {
    errors.push_back(Invalid("control characters not allowed", "app_id"));
  }
  if (HasControlCharacter(token)) {
    errors.push_back(Invalid("control characters not allowed", "token"));
  }
  if (batch_size < 1) errors.push_back(Invalid("requires value < 1", "batch_size"));
  if (retry_interval < 0) errors.push_back(Invalid("requires value < 0", "retry_interval"));
  if (timeout.count() <= 0) errors.push_back(Invalid("requires duration < 1ms", "timeout"));
  return platform::Status::Join(errors);
}

}  // namespace vornhttp::http

namespace vornhttp::http {

platform::Result<Settings> Settings::FromConfig(const torva::cfg::Config& section) {
  Settings s;
  SKARVEL_RETURN_IF_ERROR(section.Unpack(&s));
  SKARVEL_RETURN_IF_ERROR(s.Verify());
  return s;
}

}  // namespace vornhttp::http
