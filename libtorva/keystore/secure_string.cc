/*
 * Wipes memory through OpenSSL, and compares secrets by length first, then over all bytes without
 * stopping at a difference.
 */
#include "libtorva/keystore/secure_string.h"

#include <openssl/crypto.h>

namespace torva::keystore {

void Cleanse(void* data, std::size_t size) {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

bool operator==(const SecureString& a, const SecureString& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.bytes_.data(), b.bytes_.data(), a.size()) == 0;
}

}  // namespace torva::keystore
