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

namespace torva::keystore {
namespace {

constexpr std::string_view kVersion = "v1";

std::string ErrnoText(int err) { return platform::Status::FromErrno("", err).message(); }

platform::Result<std::string> ReadAll(int fd, const std::string& path) {
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return data;
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::Status::FromErrno("read " + path, errno);
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
}

platform::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::Status::FromErrno("write", errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return platform::Status::OK();
}

// Makes a completed rename durable. Best effort: the data itself is already on disk.
void SyncParentDir(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

platform::Result<std::shared_ptr<FileKeystore>> FileKeystore::Open(std::string path,
                                                                   SecureString password) {
  std::shared_ptr<FileKeystore> ks(new FileKeystore(std::move(path), std::move(password)));
  std::unique_lock lock(ks->mu_);
  SKARVEL_RETURN_IF_ERROR(ks->LoadLocked());
  return ks;
}

platform::Status FileKeystore::LoadLocked() {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return platform::Status::OK();  // not persisted yet
    return platform::Status::FromErrno("open " + path_, errno);
  }
  platform::Result<std::string> raw = ReadAll(fd, path_);
  ::close(fd);
  if (!raw.ok()) return raw.status();

  std::string_view data = *raw;
  if (data.size() < kVersion.size()) {
    return platform::Status::Invalid("corrupt or empty keystore");
  }
  if (data.substr(0, kVersion.size()) != kVersion) {
    return platform::Status::Invalid("keystore format doesn't match expected version: '" +
                                     std::string(kVersion) + "' got '" +
                                     std::string(data.substr(0, kVersion.size())) + "'");
  }
  if (data.size() == kVersion.size()) {
    return platform::Status::Invalid("corrupt or empty keystore");
  }
  std::string_view encoded = data.substr(kVersion.size());
  std::string sealed(Base64DecodedMaxSize(encoded.size()), '\0');
  platform::Result<std::size_t> n = Base64Decode(encoded, sealed.data());
  if (!n.ok()) return n.status().Wrap("could not decode the keystore");
  sealed.resize(*n);

  SKARVEL_ASSIGN_OR_RETURN(SecureBytes plain, Unseal(sealed, password_));
  SKARVEL_ASSIGN_OR_RETURN(auto secrets, DecodeSecrets({plain.data(), plain.size()}));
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
  std::size_t offset = content.size();
  content.resize(offset + Base64EncodedSize(sealed->size()));
  Base64Encode(*sealed, content.data() + offset);

  const std::string tmp = path_ + ".tmp";
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (override ? O_TRUNC : O_EXCL);
  int fd = ::open(tmp.c_str(), flags, 0600);
  if (fd < 0) {
    return platform::Status::Error("cannot open file to save the keystore to '" + path_ +
                                   "', error: open " + tmp + ": " + ErrnoText(errno));
  }
  // A truncated leftover keeps its old mode; the keystore is for its owner only.
  platform::Status written =
      ::fchmod(fd, 0600) != 0 ? platform::Status::FromErrno("chmod", errno) : WriteAll(fd, content);
  if (written.ok() && ::fsync(fd) != 0) written = platform::Status::FromErrno("fsync", errno);
  if (::close(fd) != 0 && written.ok()) written = platform::Status::FromErrno("close", errno);
  if (!written.ok()) {
    ::unlink(tmp.c_str());
    return platform::Status::Error("cannot write the keystore to '" + tmp +
                                   "', error: " + written.message());
  }
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return platform::Status::Error(
        "cannot replace the existing keystore, with the new keystore file at '" + tmp +
        "', error: rename " + tmp + " " + path_ + ": " + ErrnoText(err));
  }
  SyncParentDir(path_);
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

bool FileKeystore::IsPersisted() {
  std::unique_lock lock(mu_);
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::map<std::string, SecureString> FileKeystore::GetConfig() const {
  std::shared_lock lock(mu_);
  return {secrets_.begin(), secrets_.end()};
}

}  // namespace torva::keystore
