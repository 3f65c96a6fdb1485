// The keystore's sealed form: salt (64 random bytes), nonce (12 random bytes), then the
// AES-256-GCM ciphertext with its 16-byte tag. The key is PBKDF2-HMAC-SHA-512 of the password and
// the salt, 10000 iterations. Every Seal draws a fresh salt and nonce.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "libtorva/keystore/secure_string.h"
#include "platform/status.h"

namespace torva::keystore {

inline constexpr std::size_t kSaltSize = 64;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr int kKdfIterations = 10000;

// Encrypts `plaintext`. Errors carry the cryptographic library's reason, never the data.
platform::Result<std::string> Seal(std::string_view plaintext, const SecureString& password);

// Decrypts what Seal produced. Needs more than salt and nonce ("missing information in the file
// for decrypting the keystore"); a wrong password or damaged data gives "could not decrypt the
// keystore: ...".
platform::Result<SecureBytes> Unseal(std::string_view sealed, const SecureString& password);

}  // namespace torva::keystore
