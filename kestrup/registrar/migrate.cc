/*
 * Brings the registry directory under the home path to the current format before the registry is
 * opened. EnsureCurrent finds out what is on disk and picks a way: nothing to do, a fresh
 * directory, a migration of an old single file, or an error for an unknown version. InitRegistry
 * creates only what is missing, so it also serves the migration and can be repeated.
 */
#include "kestrup/registrar/migrate.h"

#include <fmt/format.h>

#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "libtorva/logp/logger.h"
#include "libtorva/paths/paths.h"
#include "platform/fileid.h"
#include "platform/fs.h"

namespace kestrup::registrar {
namespace {

using platform::Status;

const torva::logp::Logger& MigrateLog() {
  static const torva::logp::Logger log("registrar");
  return log;
}

// The version recorded in meta.json; the key is matched without regard to letter case.
platform::Result<std::string> ReadMetaVersion(const std::string& meta_file) {
  std::ifstream in(meta_file, std::ios::binary);
  if (!in) {
    return Status::FromErrno(meta_file, errno).Wrap("failed to open meta file");
  }
  std::stringstream ss;
  ss << in.rdbuf();
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(ss.str());
  } catch (const nlohmann::json::exception& e) {
    return Status::Invalid(e.what()).Wrap("failed reading meta file");
  }
  if (!doc.is_object()) {
    return Status::Invalid("meta file is not a JSON object").Wrap("failed reading meta file");
  }
  std::string version;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    std::string key = it.key();
    // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes,
    // hence the cast to unsigned char.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key != "version" || it->is_null()) continue;
    if (!it->is_string()) {
      return Status::Invalid("version is not a string").Wrap("failed reading meta file");
    }
    version = it->get<std::string>();
  }
  return version;
}

Status MigrateLegacy(const std::string& home, const std::string& registry_dir,
                     std::string migrate_file, uint32_t perm) {
  torva::logp::Info("Migrate registry file to registry directory");
  // The old file occupies the very path that has to become a directory, so it must be moved aside
  // before InitRegistry can create home/kestrup.
  if (migrate_file == home) {
    std::string backup = home + ".bak";
    if (IsFile(home)) {
      torva::logp::Info("Move registry file to backup file: {}", backup);
      SKARVEL_RETURN_IF_ERROR(platform::ReplaceFileKeepOld(backup, home));
    } else if (IsFile(backup)) {
      torva::logp::Info("Old registry backup file found, continue migration");
    }
    migrate_file = backup;
  }
  SKARVEL_RETURN_IF_ERROR(InitRegistry(registry_dir, perm));
  std::string data_file = registry_dir + "/data.json";
  // An existing data file wins: the old file then stays where it is and its content is not used.
  if (!IsFile(data_file) && IsFile(migrate_file)) {
    torva::logp::Info("Migrate old registry file to new data file");
    SKARVEL_RETURN_IF_ERROR(platform::ReplaceFileKeepOld(data_file, migrate_file));
  }
  return Status::OK();
}

}  // namespace

bool IsDir(const std::string& path) {
  auto info = platform::StatPath(path);
  bool yes = info.ok() && info->directory;
  torva::logp::Debug("test", "isDir({}) -> {}", path, yes);
  return yes;
}

bool IsFile(const std::string& path) {
  auto info = platform::StatPath(path);
  bool yes = info.ok() && info->regular;
  torva::logp::Debug("test", "isFile({}) -> {}", path, yes);
  return yes;
}

Status InitRegistry(const std::string& registry_dir, uint32_t perm) {
  if (!IsDir(registry_dir)) {
    torva::logp::Info("No registry home found. Create: {}", registry_dir);
    Status st = torva::paths::MkdirAll(registry_dir, 0750);
    if (!st.ok()) return st.Wrap(fmt::format("failed to create registry dir '{}'", registry_dir));
  }
  std::string meta = registry_dir + "/meta.json";
  if (!IsFile(meta)) {
    torva::logp::Info("Initialize registry meta file");
    Status st = platform::WriteFileDurable(meta, kMetaContent, {.perm = perm});
    if (!st.ok()) return st.Wrap("failed writing registry meta.json");
  }
  return Status::OK();
}

Status EnsureCurrent(const std::string& home, const std::string& configured_migrate_file,
                     uint32_t perm) {
  std::string migrate_file = configured_migrate_file;
  // With nothing configured, a regular file at the home path is itself the old registry. Once
  // migrated, home is a directory and this no longer applies.
  if (migrate_file.empty() && IsFile(home)) migrate_file = home;

  const std::string registry_dir = home + "/kestrup";
  const std::string meta_file = registry_dir + "/meta.json";
  std::string version;
  // The old file is looked for before meta.json, so a configured file that exists leads to the
  // migration even beside a current registry. MigrateLegacy then protects the data file already
  // there.
  if (!migrate_file.empty() && IsFile(migrate_file)) {
    version = kLegacyVersion;
  } else if (IsDir(registry_dir) && IsFile(meta_file)) {
    SKARVEL_ASSIGN_OR_RETURN(version, ReadMetaVersion(meta_file));
  }
  MigrateLog().Debugf("Registry type '{}' found", version);

  if (version == "0") return Status::OK();
  if (version == kLegacyVersion) return MigrateLegacy(home, registry_dir, migrate_file, perm);
  // Reached with no old file and no recorded version. A configured migrate file that is missing
  // still counts here: for "/x/old" the backup looked for is "/x/old.bak", otherwise it is home +
  // ".bak".
  if (version.empty()) {
    // A backup left by an interrupted migration of an old registry file at the registry home.
    std::string backup = (migrate_file.empty() ? home : migrate_file) + ".bak";
    if (IsFile(backup)) return MigrateLegacy(home, registry_dir, backup, perm);
    return InitRegistry(registry_dir, perm);
  }
  return Status::Invalid(fmt::format("registry file version {} not supported", version));
}

}  // namespace kestrup::registrar
