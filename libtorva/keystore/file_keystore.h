// FileKeystore: named secrets kept encrypted in one file.
//
// File layout: the two bytes "v1", then standard base64 (with padding; line ends are ignored when
// reading) of salt, nonce and AES-256-GCM ciphertext with tag (see crypto.h). The plaintext is a
// JSON object mapping each secret's name to {"value": <base64 of the secret's bytes>}.
//
// Thread-safe: Retrieve, List and GetConfig share a read lock; Store, Delete, Save, Create and
// IsPersisted take the write lock. Secret values never appear in an error text.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libtorva/keystore/secure_string.h"
#include "platform/status.h"

namespace torva::keystore {

// The text of the error Retrieve gives for a name the keystore does not hold (code kNotFound).
inline constexpr char kErrKeyDoesntExists[] = "key doesn't exist in the keystore";

class FileKeystore {
 public:
  // Opens the keystore at `path` and loads it. A missing file gives an empty keystore that is not
  // persisted. Load errors: "keystore format doesn't match expected version: 'v1' got '<prefix>'",
  // "corrupt or empty keystore", "could not decode the keystore: ...", "missing information in the
  // file for decrypting the keystore", "could not decrypt the keystore: ...", "could not parse the
  // keystore content".
  static platform::Result<std::shared_ptr<FileKeystore>> Open(std::string path,
                                                              SecureString password);

  // The secret stored under `key`; kNotFound with kErrKeyDoesntExists when there is none.
  platform::Result<SecureString> Retrieve(std::string_view key) const;

  // Changes the secrets in memory; Save writes them.
  void Store(std::string_view key, SecureString value);
  void Delete(std::string_view key);

  // Writes the file when something changed since the last load or save.
  platform::Status Save();

  // Empties the keystore and writes it. With `override`, a leftover "<path>.tmp" from an earlier
  // failed save is truncated instead of making the save fail.
  platform::Status Create(bool override);

  // The names of the secrets, in no particular order.
  std::vector<std::string> List() const;

  // Whether the keystore file can be opened.
  bool IsPersisted();

  // All secrets by name, for the configuration tree.
  std::map<std::string, SecureString> GetConfig() const;

  const std::string& ConfiguredPath() const { return path_; }

 private:
  FileKeystore(std::string path, SecureString password)
      : path_(std::move(path)), password_(std::move(password)) {}

  platform::Status LoadLocked();
  platform::Status SaveLocked(bool override);

  const std::string path_;
  const SecureString password_;
  mutable std::shared_mutex mu_;
  std::map<std::string, SecureString, std::less<>> secrets_;
  bool dirty_ = false;
};

}  // namespace torva::keystore
