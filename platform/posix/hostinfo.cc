/*
 * Gathers facts about the running Linux host: name, kernel, distribution, machine id and whether
 * it is a container. ReadHostInfo drives it, reading system files and handing their text to
 * ParseOsRelease and ContainerizedFromCgroup, which work on text alone and so can be tested with
 * samples. A failing gethostname or uname ends the call with an error, while absent files only
 * lead to defaults, an empty id or an unknown container state.
 */
#include "platform/hostinfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <vector>

namespace platform {
namespace {

// The whole file, or nullopt when it cannot be read.
std::optional<std::string> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // An empty file only sets the fail bit on text, so the result is then an empty string, distinct
  // from nullopt.
  text << in.rdbuf();
  return text.str();
}

// The result points into the caller's text, which must outlive it.
std::string_view Trim(std::string_view s) {
  const char* kBlank = " \t\r\n";
  size_t b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kBlank);
  // e is the index of the last kept character, hence the + 1: for " ab" and a newline, b is 1, e
  // is 2 and the length is 2.
  return s.substr(b, e - b + 1);
}

// A value of an os-release line: quotes removed, backslash escapes of double-quoted values undone.
std::string Unquote(std::string_view v) {
  v = Trim(v);
  // The size check keeps a lone quote from counting as both the opening and the closing one.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    const char q = v.front();
    v = v.substr(1, v.size() - 2);
    if (q == '\'') return std::string(v);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      // Skips the backslash and copies the character after it. A backslash at the very end has
      // nothing to escape and is kept.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t b = s.find_first_not_of(' ');
    if (b == std::string_view::npos) break;
    s.remove_prefix(b);
    size_t e = s.find(' ');
    out.push_back(s.substr(0, e));
    if (e == std::string_view::npos) break;
    s.remove_prefix(e);
  }
  return out;
}

// The family of a distribution id, or "" when it is none of the known ones.
std::string_view FamilyOf(std::string_view id) {
  struct Family {
    std::string_view family;
    std::initializer_list<std::string_view> ids;
  };
  static const Family kFamilies[] = {
      {"debian", {"debian", "ubuntu", "raspbian", "linuxmint", "kali", "devuan", "pop"}},
      {"redhat",
       {"rhel", "redhat", "centos", "fedora", "amzn", "rocky", "almalinux", "ol", "scientific"}},
      {"suse", {"suse", "sles", "sled", "opensuse", "opensuse-leap", "opensuse-tumbleweed"}},
      {"arch", {"arch", "manjaro", "endeavouros"}},
      {"alpine", {"alpine"}},
      {"gentoo", {"gentoo"}},
  };
  for (const Family& f : kFamilies) {
    for (std::string_view known : f.ids) {
      if (id == known) return f.family;
    }
  }
  return {};
}

std::string MachineId() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    if (auto text = ReadFile(path)) {
      std::string_view id = Trim(*text);
      // An empty or blank file counts like a missing one, and the next path is tried.
      if (!id.empty()) return std::string(id);
    }
  }
  return "";
}

std::optional<bool> Containerized() {
  for (const char* marker : {"/.dockerenv", "/run/.containerenv"}) {
    if (::access(marker, F_OK) == 0) return true;
  }
  auto cgroup = ReadFile("/proc/1/cgroup");
  if (!cgroup) return std::nullopt;
  return ContainerizedFromCgroup(*cgroup);
}

}  // namespace

OsInfo ParseOsRelease(std::string_view text) {
  std::string id, id_like, name, version, version_id, codename, ubuntu_codename, build;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = Trim(text.substr(0, nl));
    // Without a closing newline the rest is the last line, and the emptied view ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = Trim(line.substr(0, eq));
    std::string value = Unquote(line.substr(eq + 1));
    // A key that appears twice keeps its last value; keys not listed here are dropped.
    if (key == "ID") id = value;
    if (key == "ID_LIKE") id_like = value;
    if (key == "NAME") name = value;
    if (key == "VERSION") version = value;
    if (key == "VERSION_ID") version_id = value;
    if (key == "VERSION_CODENAME") codename = value;
    if (key == "UBUNTU_CODENAME") ubuntu_codename = value;
    if (key == "BUILD_ID") build = value;
  }
  OsInfo os;
  os.platform = id;
  os.name = name;
  os.version = version.empty() ? version_id : version;
  os.build = build;
  os.codename = codename.empty() ? ubuntu_codename : codename;
  if (os.codename.empty()) {
    // "20.04.6 LTS (Focal Fossa)" style versions name the release in parentheses; only a single
    // lower-case word is taken as a code name.
    size_t open = version.find('(');
    size_t close = version.find(')', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && close != std::string::npos) {
      std::string word = version.substr(open + 1, close - open - 1);
      bool plain = !word.empty();
      // "Focal Fossa" fails here on its capitals and blank, while "lynx" passes.
      for (char c : word) plain &= (c >= 'a' && c <= 'z');
      if (plain) os.codename = word;
    }
  }
  os.family = std::string(FamilyOf(id));
  if (os.family.empty()) {
    // ID_LIKE is searched in order, so "rhel centos fedora" stops at rhel and yields redhat.
    for (std::string_view like : Words(id_like)) {
      os.family = std::string(FamilyOf(like));
      if (!os.family.empty()) break;
    }
  }
  if (os.family.empty()) {
    std::vector<std::string_view> likes = Words(id_like);
    // With no known family, the first ID_LIKE word is used, or the id itself if the list is empty.
    os.family = likes.empty() ? id : std::string(likes.front());
  }
  return os;
}

// Returns true at the first path holding a marker, false when no path has one but some path is not
// "/", and nullopt when the text does not tell.
std::optional<bool> ContainerizedFromCgroup(std::string_view text) {
  static constexpr std::string_view kMarkers[] = {"docker",     "kubepods", "lxc",
                                                  "containerd", "libpod",   "crio"};
  bool any = false;
  bool all_root = true;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = Trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    // "hierarchy-id:controllers:path"; the path may itself hold colons.
    size_t first = line.find(':');
    // For "12:pids:/docker/3f2a" first is 2, second is 7 and the path starts at index 8. A missing
    // first colon passes npos on, so the one check below skips both malformed forms.
    size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view path = line.substr(second + 1);
    any = true;
    for (std::string_view m : kMarkers) {
      if (path.find(m) != std::string_view::npos) return true;
    }
    if (path != "/") all_root = false;
  }
  // A process inside its own cgroup namespace also sees "/", so root paths alone prove nothing.
  if (!any || all_root) return std::nullopt;
  return false;
}

Result<HostInfo> ReadHostInfo() {
  HostInfo info;
  char name[256] = {};
  // Passing one byte less keeps the final zero, so a truncated name still ends.
  if (::gethostname(name, sizeof(name) - 1) != 0) return Status::FromErrno("gethostname", errno);
  info.hostname = name;
  struct utsname uts {};
  if (::uname(&uts) != 0) return Status::FromErrno("uname", errno);
  info.architecture = uts.machine;
  info.kernel_version = uts.release;
  std::optional<std::string> release = ReadFile("/etc/os-release");
  if (!release) release = ReadFile("/usr/lib/os-release");
  if (release) info.os = ParseOsRelease(*release);
  // The fallbacks run after parsing, so they also cover an os-release file that lacks these keys.
  if (info.os.platform.empty()) info.os.platform = "linux";
  if (info.os.family.empty()) info.os.family = "linux";
  if (info.os.name.empty()) info.os.name = uts.sysname;
  info.unique_id = MachineId();
  info.containerized = Containerized();
  return info;
}

}  // namespace platform
