/*
 * Takes the agent's lock file in the data directory and words failures for the user.
 */
#include "libtorva/cmd/instance/datalock.h"

#include "libtorva/paths/paths.h"

namespace torva::cmd::instance {

platform::Result<std::unique_ptr<platform::FileLock>> LockDataPath(const std::string& data_dir,
                                                                   const std::string& agent_name) {
  auto lock = platform::FileLock::TryLock(paths::JoinPath(data_dir, agent_name + ".lock"));
  if (lock.ok()) return lock;
  // A lock held elsewhere gets a fixed text; other failures keep their cause behind the prefix.
  if (lock.status().code() == platform::Code::kExists) {
    return platform::Status::Exists("data path already locked by another torva");
  }
  return lock.status().Wrap("unable to lock data path");
}

}  // namespace torva::cmd::instance
