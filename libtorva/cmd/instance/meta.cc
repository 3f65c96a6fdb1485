/*
 * Keeps an instance's identifier stable across restarts by storing it as JSON. LoadMeta asks
 * ReadMeta for a stored value and, if there is none to keep, has WriteMeta save the caller's own.
 * A damaged file is an error and is not overwritten.
 */
#include "libtorva/cmd/instance/meta.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "libtorva/cmd/instance/identity.h"
#include "libtorva/logp/logger.h"
#include "platform/fs.h"

namespace torva::cmd::instance {
namespace {

using platform::Status;

// Reads the identifier; nullopt when the file is missing or holds none to keep.
platform::Result<std::optional<UUID>> ReadMeta(const std::string& path) {
  struct stat st;
  // Only a missing file counts as "nothing stored"; other failures, such as a denied permission,
  // are reported so that an existing identity is not replaced.
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<UUID>();
    return Status::FromErrno("Torva meta file failed to open: " + path, errno);
  }
  if (S_ISDIR(st.st_mode)) return Status::Invalid(path + " is a directory");
  if (!S_ISREG(st.st_mode)) return Status::Invalid(path + " is not a regular file");
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::FromErrno("Torva meta file failed to open: " + path, errno);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file of nothing but white space counts as empty and leads to a new identifier, not to a JSON
  // error.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return std::optional<UUID>();
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Status::Invalid("Torva meta file reading error: invalid JSON in " + path);
  }
  auto it = doc.find("uuid");
  if (it == doc.end() || it->is_null()) return std::optional<UUID>();
  if (!it->is_string()) {
    return Status::Invalid("Torva meta file reading error: uuid is not a text in " + path);
  }
  auto id = ParseUUID(it->get<std::string>());
  if (!id.ok()) return id.status().Wrap("Torva meta file reading error");
  // An all-zero identifier would not tell instances apart, so it is treated as absent.
  if (IsZeroUUID(*id)) return std::optional<UUID>();
  return std::optional<UUID>(*id);
}

Status WriteMeta(const std::string& path, const UUID& id) {
  platform::ReplaceStage failed;
  Status st = platform::ReplaceFileDurable(platform::FileSystem::Default(), path,
                                           nlohmann::json{{"uuid", UUIDString(id)}}.dump() + "\n",
                                           {.write = {.perm = 0600}, .keep_old = true}, &failed);
  if (st.ok()) return st;
  // The failed stage selects the wording; failures at other stages pass through with their own
  // message.
  if (failed == platform::ReplaceStage::kCreate) return st.Wrap("Failed to create Torva meta file");
  if (failed == platform::ReplaceStage::kWrite) return st.Wrap("Torva meta file failed to write");
  return st;
}

}  // namespace

// The caller must put a usable identifier in *id beforehand, since that value is saved when the
// file holds none.
Status LoadMeta(const std::string& path, UUID* id) {
  logp::Debug("torva", "Torva metadata path: {}", path);
  SKARVEL_ASSIGN_OR_RETURN(std::optional<UUID> stored, ReadMeta(path));
  if (stored) {
    *id = *stored;
    return Status::OK();
  }
  return WriteMeta(path, *id);
}

}  // namespace torva::cmd::instance
