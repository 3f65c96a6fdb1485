/*
 * Creates the listening socket file of a Unix stream input and removes it again. ListenUnixSocket
 * clears a stale socket, listens, then sets group and mode on the new file; when one of these last
 * steps fails it unlinks the file, so a failed call leaves none behind.
 */
#include "kestrup/inputsource/unix_socket.h"

#include <fmt/format.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kestrup::inputsource {

using platform::Status;

namespace {

platform::Result<gid_t> LookupGroup(const std::string& name) {
  std::vector<char> buf(16384);
  struct group g {};
  struct group* found = nullptr;
  // A lookup that finds no entry also returns 0, so the found pointer has to be checked as well.
  // Names go first: a group that is really called "100" wins over the group id 100.
  if (getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return found->gr_gid;
  }
  // A numeric group id is taken as it is.
  if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
    return static_cast<gid_t>(std::stoul(name));
  }
  return Status::NotFound(fmt::format("cannot find group {}", name));
}

}  // namespace

platform::Result<torva::common::transport::Socket> ListenUnixSocket(const UnixSettings& settings) {
  const std::string& path = settings.path;
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link is refused even if it points to a socket.
  if (::lstat(path.c_str(), &st) == 0) {
    // Only a socket left by an earlier run is ours to remove.
    if (!S_ISSOCK(st.st_mode)) {
      return Status::Exists(fmt::format(
          "cannot remove existing unix socket file at location {}: not a socket", path));
    }
    // ENOENT means that the file vanished since the lstat, which is just as good as removing it.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Status::FromErrno(
          fmt::format("cannot remove existing unix socket file at location {}", path), errno);
    }
  } else if (errno != ENOENT) {
    return Status::FromErrno(fmt::format("cannot lstat unix socket file at location {}", path),
                             errno);
  }
  SKARVEL_ASSIGN_OR_RETURN(torva::common::transport::Socket socket,
                           torva::common::transport::ListenUnix(path));
  if (settings.group.has_value()) {
    auto gid = LookupGroup(*settings.group);
    if (!gid.ok()) {
      ::unlink(path.c_str());
      return gid.status();
    }
    // A uid of -1 leaves the owner as it is.
    if (::chown(path.c_str(), static_cast<uid_t>(-1), *gid) != 0) {
      // Saved first, because the unlink may overwrite errno and the message would then give the
      // wrong reason.
      const int err = errno;
      ::unlink(path.c_str());
      return Status::FromErrno(
          fmt::format("cannot set the group of unix socket file at location {}", path), err);
    }
  }
  if (settings.mode.has_value() && ::chmod(path.c_str(), settings.mode->mode) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return Status::FromErrno(
        fmt::format("cannot set the mode of unix socket file at location {}", path), err);
  }
  return socket;
}

void RemoveUnixSocket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
}

}  // namespace kestrup::inputsource
