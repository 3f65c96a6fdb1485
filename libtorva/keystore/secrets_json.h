// The keystore's plaintext: a JSON object mapping each secret's name to {"value": "<base64>"}.
// Both directions keep secret bytes in wiped memory as far as the JSON library allows, and no
// error text quotes the plaintext.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "libtorva/keystore/secure_string.h"
#include "platform/status.h"

namespace torva::keystore {

using SecretMap = std::map<std::string, SecureString, std::less<>>;

platform::Result<SecureBytes> EncodeSecrets(const SecretMap& secrets);

// Fails with "could not parse the keystore content" for anything but the layout above. A null or
// absent "value" is an empty secret.
platform::Result<SecretMap> DecodeSecrets(std::string_view json);

}  // namespace torva::keystore
