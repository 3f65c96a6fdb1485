/*
 * Turns a map of named secrets into JSON text and back, with each value carried as base64.
 * Encoding assembles the text by hand in a wiping buffer, so only the names pass through the JSON
 * library. Decoding lets the library parse, copies each value into wiping buffers and overwrites
 * the parsed strings on the way out.
 */
#include "libtorva/keystore/secrets_json.h"

#include <nlohmann/json.hpp>

#include "libtorva/keystore/base64.h"

namespace torva::keystore {
namespace {

void Append(SecureBytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// Overwrites every string the parsed document holds before the library frees it.
void WipeStrings(nlohmann::json& j) {
  if (j.is_string()) {
    auto& s = j.get_ref<std::string&>();
    Cleanse(s.data(), s.size());
  } else if (j.is_structured()) {
    for (auto& child : j) WipeStrings(child);
  }
}

platform::Status ParseError() {
  return platform::Status::Invalid("could not parse the keystore content");
}

}  // namespace

platform::Result<SecureBytes> EncodeSecrets(const SecretMap& secrets) {
  SecureBytes out;
  Append(out, "{");
  bool first = true;
  for (const auto& [name, secret] : secrets) {
    if (!first) Append(out, ",");
    first = false;
    // Names are not secret; the library escapes them (invalid UTF-8 becomes U+FFFD).
    Append(out,
           nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    Append(out, ":{\"value\":\"");
    // An offset survives the reallocation that resize may do, where a pointer would not. For a
    // first secret named "a" it is 15.
    std::size_t offset = out.size();
    out.resize(offset + Base64EncodedSize(secret.size()));
    Base64Encode(secret.Reveal(), out.data() + offset);
    Append(out, "\"}");
  }
  Append(out, "}");
  return out;
}

platform::Result<SecretMap> DecodeSecrets(std::string_view json) {
  nlohmann::json doc = nlohmann::json::parse(json.begin(), json.end(), nullptr,
                                             /*allow_exceptions=*/false);
  // Declared after doc, so it is destroyed first on every return path, while the strings still
  // exist.
  struct Wiper {
    nlohmann::json& doc;
    ~Wiper() { WipeStrings(doc); }
  } wiper{doc};
  // With exceptions off, malformed text yields a discarded value, which is not an object and so
  // ends here too.
  if (!doc.is_object()) return ParseError();
  SecretMap secrets;
  for (auto& [name, entry] : doc.items()) {
    if (!entry.is_object()) return ParseError();
    auto value = entry.find("value");
    if (value == entry.end() || value->is_null()) {
      secrets.insert_or_assign(name, SecureString());
      continue;
    }
    if (!value->is_string()) return ParseError();
    const std::string& encoded = value->get_ref<const std::string&>();
    SecureBytes bytes(Base64DecodedMaxSize(encoded.size()));
    platform::Result<std::size_t> n = Base64Decode(encoded, bytes.data());
    if (!n.ok()) return ParseError();
    // Shrinking keeps the capacity, and the allocator wipes the full capacity on release.
    bytes.resize(*n);
    secrets.insert_or_assign(name, SecureString(std::move(bytes)));
  }
  return secrets;
}

}  // namespace torva::keystore
