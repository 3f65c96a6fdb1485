/*
 * Holds secrets in a map and mirrors them to one encrypted file. Loading reads the file, checks
 * the version, then decodes base64, decrypts and parses; saving runs the reverse chain and ends by
 * replacing the file. Store and Delete touch just the map and set dirty_, which lets SaveLocked
 * skip needless writes. The methods ending in Locked expect the caller to hold mu_ for writing.
 */
#include "libtorva/keystore/file_keystore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "libtorva/keystore/base64.h"
#include "libtorva/keystore/crypto.h"
#include "libtorva/keystore/secrets_json.h"
#include "platform/fs.h"

namespace torva::keystore {
namespace {

constexpr std::string_view kVersion = "v1";

}  // namespace

platform::Result<std::shared_ptr<FileKeystore>> FileKeystore::Open(std::string path,
                                                                   SecureString password) {
  // The constructor is private, so make_shared could not call it. The lock is declared after ks
  // and so is released first, while the mutex still exists if loading fails.
  std::shared_ptr<FileKeystore> ks(new FileKeystore(std::move(path), std::move(password)));
  std::unique_lock lock(ks->mu_);
  SKARVEL_RETURN_IF_ERROR(ks->LoadLocked());
  return ks;
}

platform::Status FileKeystore::LoadLocked() {
  platform::Result<std::string> raw = platform::ReadWholeFile(path_);
  if (!raw.ok()) {
    // A missing file counts as success with dirty_ still false, so a Save before any change
    // creates no file.
    if (raw.status().code() == platform::Code::kNotFound) return platform::Status::OK();
    return raw.status();  // not persisted yet when missing
  }

  std::string_view data = *raw;
  if (data.size() < kVersion.size()) {
    return platform::Status::Invalid("corrupt or empty keystore");
  }
  if (data.substr(0, kVersion.size()) != kVersion) {
    return platform::Status::Invalid("keystore format doesn't match expected version: '" +
                                     std::string(kVersion) + "' got '" +
                                     std::string(data.substr(0, kVersion.size())) + "'");
  }
  // Comes after the prefix check, so a bare "v1" is reported as empty while a bare "v2" is a
  // version mismatch.
  if (data.size() == kVersion.size()) {
    return platform::Status::Invalid("corrupt or empty keystore");
  }
  std::string_view encoded = data.substr(kVersion.size());
  // Base64Decode is not told the buffer's size, so it gets the upper bound first and the string is
  // trimmed afterwards. Eight characters reserve 8 / 4 * 3 + 3 = 9 bytes.
  std::string sealed(Base64DecodedMaxSize(encoded.size()), '\0');
  platform::Result<std::size_t> n = Base64Decode(encoded, sealed.data());
  if (!n.ok()) return n.status().Wrap("could not decode the keystore");
  sealed.resize(*n);

  SKARVEL_ASSIGN_OR_RETURN(SecureBytes plain, Unseal(sealed, password_));
  SKARVEL_ASSIGN_OR_RETURN(auto secrets, DecodeSecrets({plain.data(), plain.size()}));
  // Assigned after every step has succeeded, so a failed load leaves the map as it was.
  secrets_ = std::move(secrets);
  dirty_ = false;
  return platform::Status::OK();
}

platform::Result<SecureString> FileKeystore::Retrieve(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = secrets_.find(key);
  if (it == secrets_.end()) return platform::Status::NotFound(kErrKeyDoesntExists);
  return it->second;
}

void FileKeystore::Store(std::string_view key, SecureString value) {
  std::unique_lock lock(mu_);
  secrets_.insert_or_assign(std::string(key), std::move(value));
  dirty_ = true;
}

void FileKeystore::Delete(std::string_view key) {
  std::unique_lock lock(mu_);
  // The map's std::less<> lets find take a string_view without building a string; erase then works
  // on the iterator. An absent key still marks the keystore as changed.
  if (auto it = secrets_.find(key); it != secrets_.end()) secrets_.erase(it);
  dirty_ = true;
}

platform::Status FileKeystore::Save() {
  std::unique_lock lock(mu_);
  return SaveLocked(false);
}

platform::Status FileKeystore::Create(bool override) {
  std::unique_lock lock(mu_);
  secrets_.clear();
  // Without this, SaveLocked would skip the write for a keystore just loaded. If the write fails,
  // the map stays empty and the flag stays set.
  dirty_ = true;
  return SaveLocked(override);
}

platform::Status FileKeystore::SaveLocked(bool override) {
  if (!dirty_) return platform::Status::OK();

  platform::Result<SecureBytes> json = EncodeSecrets(secrets_);
  if (!json.ok()) {
    return json.status().Wrap("cannot serialize the keystore before saving it to disk");
  }
  platform::Result<std::string> sealed = Seal({json->data(), json->size()}, password_);
  if (!sealed.ok()) return sealed.status().Wrap("cannot encrypt the keystore");

  std::string content(kVersion);
  // The body is encoded in place after the two version bytes. 92 sealed bytes need (92 + 2) / 3 *
  // 4 = 124 characters, so the content is 126 long.
  std::size_t offset = content.size();
  content.resize(offset + Base64EncodedSize(sealed->size()));
  Base64Encode(*sealed, content.data() + offset);

  // Used in the error texts below; must match temp_suffix.
  const std::string tmp = path_ + ".tmp";
  platform::ReplaceStage failed;
  platform::Status st = platform::ReplaceFileDurable(
      platform::FileSystem::Default(), path_, content,
      {.write = {.perm = 0600}, .temp_suffix = ".tmp", .exclusive_temp = !override}, &failed);
  // The stage picks the error text. The failing stages return before dirty_ is cleared, so a later
  // Save tries again.
  switch (failed) {
    case platform::ReplaceStage::kNone:
      break;
    case platform::ReplaceStage::kCreate:
      return platform::Status::Error("cannot open file to save the keystore to '" + path_ +
                                     "', error: " + st.message());
    case platform::ReplaceStage::kWrite:
      return platform::Status::Error("cannot write the keystore to '" + tmp +
                                     "', error: " + st.message());
    case platform::ReplaceStage::kReplace:
      return platform::Status::Error(
          "cannot replace the existing keystore, with the new keystore file at '" + tmp +
          "', error: " + st.message());
  }
  dirty_ = false;
  return platform::Status::OK();
}

std::vector<std::string> FileKeystore::List() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> keys;
  keys.reserve(secrets_.size());
  for (const auto& [k, v] : secrets_) keys.push_back(k);
  return keys;
}

// Probes by opening for reading, so a file this process may not read counts as not persisted. The
// write lock keeps the probe from overlapping a save through this object.
bool FileKeystore::IsPersisted() {
  std::unique_lock lock(mu_);
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::map<std::string, SecureString> FileKeystore::GetConfig() const {
  std::shared_lock lock(mu_);
  // Built element by element because secrets_ has another comparator type. The caller gets a copy
  // it can use after the lock is gone.
  return {secrets_.begin(), secrets_.end()};
}

}  // namespace torva::keystore
