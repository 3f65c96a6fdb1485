/*
 * Encrypts and decrypts the keystore's plaintext through OpenSSL, under a key derived from the
 * password. Seal sizes one string for salt, nonce, ciphertext and tag and writes each part
 * straight into its place; Unseal slices the same layout and derives the key again from the stored
 * salt. Both set the cipher up in the same order: algorithm, nonce length, key and nonce, then
 * data. A failed tag check has its own error, apart from setup failures.
 */
#include "libtorva/keystore/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace torva::keystore {
namespace {

constexpr std::size_t kKeySize = 32;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Takes the oldest error queued on this thread, then empties the queue so that leftovers are not
// blamed on a later call. With nothing queued, the text is just `what`.
std::string OpenSslReason(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// A derived key, wiped when it goes out of scope.
class Key {
 public:
  ~Key() { Cleanse(bytes_, sizeof bytes_); }
  // Reads kSaltSize bytes at `salt`. The same password and salt give the same key, which is what
  // lets Unseal rebuild it. On false, bytes_ must not be used.
  bool Derive(const SecureString& password, const unsigned char* salt) {
    std::string_view p = password.Reveal();
    return PKCS5_PBKDF2_HMAC(p.data(), static_cast<int>(p.size()), salt, kSaltSize, kKdfIterations,
                             EVP_sha512(), kKeySize, bytes_) == 1;
  }
  const unsigned char* data() const { return bytes_; }

 private:
  unsigned char bytes_[kKeySize];
};

}  // namespace

platform::Result<std::string> Seal(std::string_view plaintext, const SecureString& password) {
  // Full size up front, because the pointers below go into this buffer and a later resize could
  // invalidate them. Five bytes of plaintext need 64 + 12 + 5 + 16 = 97, with the body at offset
  // 76.
  std::string out(kSaltSize + kNonceSize + plaintext.size() + kTagSize, '\0');
  auto* salt = reinterpret_cast<unsigned char*>(out.data());
  unsigned char* nonce = salt + kSaltSize;
  unsigned char* body = nonce + kNonceSize;
  // Salt and nonce are adjacent, so one call fills both. It must come before Derive, which reads
  // the salt.
  if (RAND_bytes(salt, kSaltSize + kNonceSize) != 1) {
    return platform::Status::Error(OpenSslReason("no random data"));
  }
  Key key;
  if (!key.Derive(password, salt)) return platform::Status::Error(OpenSslReason("key derivation"));
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int tail = 0;
  // The || chain stops at the first failure and keeps the calls in order. GCM ciphertext is as
  // long as its plaintext, so the tag goes at body + plaintext.size(); it can be fetched only
  // after the final call.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), body, &len,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + plaintext.size()) !=
          1) {
    return platform::Status::Error(OpenSslReason("encryption failed"));
  }
  return out;
}

platform::Result<SecureBytes> Unseal(std::string_view sealed, const SecureString& password) {
  if (sealed.size() < kSaltSize + kNonceSize + 1) {
    return platform::Status::Invalid("missing information in the file for decrypting the keystore");
  }
  const auto* salt = reinterpret_cast<const unsigned char*>(sealed.data());
  const unsigned char* nonce = salt + kSaltSize;
  const unsigned char* body = nonce + kNonceSize;
  std::size_t body_size = sealed.size() - kSaltSize - kNonceSize;
  const platform::Status kAuthFailed = platform::Status::Invalid(
      "could not decrypt the keystore: message authentication failed (wrong password or damaged "
      "file)");
  // Sizes 77 to 91 have a body but no room for a whole tag, and get the same error as a failed tag
  // check.
  if (body_size < kTagSize) return kAuthFailed;
  std::size_t text_size = body_size - kTagSize;

  Key key;
  if (!key.Derive(password, salt)) {
    return platform::Status::Error("could not decrypt the keystore: " +
                                   OpenSslReason("key derivation"));
  }
  SecureBytes plain(text_size + 1);  // +1: never a zero-sized output pointer
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int tail = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, body,
                        static_cast<int>(text_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                          const_cast<unsigned char*>(body + text_size)) != 1) {
    return platform::Status::Error("could not decrypt the keystore: " +
                                   OpenSslReason("cipher setup failed"));
  }
  // The update call has already written plaintext, but it is unverified until this call accepts
  // the tag. On a mismatch `plain` is dropped and just the error leaves.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &tail) !=
      1) {
    ERR_clear_error();
    return kAuthFailed;
  }
  plain.resize(text_size);
  return plain;
}

}  // namespace torva::keystore
