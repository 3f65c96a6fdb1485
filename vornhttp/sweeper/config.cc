/*
 * Turns the text of "kestrup.yml" into a SweepConfig. ReadPathsFromYml settles the directory,
 * loads the whole file and passes the text to ParseSweepConfig, which takes the directories from
 * the first input and the hours from RemoveIntervalHours. An error from a system call, the YAML
 * parser or a check on the document's shape comes back as a Status in place of a config, so a
 * caller does not see a half-filled one. Nothing is kept between calls.
 */
#include "vornhttp/sweeper/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

namespace vornhttp::sweeper {
namespace {

constexpr char kConfigFile[] = "kestrup.yml";
constexpr char kNoPaths[] = "kestrup key not found in config";

// The product in 64-bit integers, held at the limits instead of wrapping on overflow.
std::int64_t SaturatingMul(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  // Differing signs mean the true product lies below the range, equal signs above it; a zero
  // factor cannot overflow. With b = 24, the first positive offset held at the limit is
  // 384307168202282326.
  return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
}

platform::Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return platform::Status::FromErrno("open " + path, errno);
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return platform::Status::FromErrno("read " + path, err);
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

std::string DirectoryOf(std::string_view pattern) {
  size_t slash = pattern.rfind('/');
  if (slash == std::string_view::npos) return "";
  // For "/a.log" the slash is at index 0, so the result is empty, just as for a pattern without a
  // slash.
  return std::string(pattern.substr(0, slash));
}

double RemoveIntervalHours(const YamlNode* root) {
  // The section may be a nested map or dotted top-level keys ("sweeper.unit"); anything else under
  // the name itself leaves the default.
  const YamlNode* section = Lookup(root, "sweeper");
  if (section && section->kind != YamlNode::Kind::kMapping) return 24;
  // The default covers a value of the wrong type as well as a missing key: unit 5 with offset 3
  // counts as "day" and gives 3 * 24 = 72.
  std::string unit = AsString(Lookup(root, "sweeper.unit")).value_or("day");
  std::int64_t offset = AsInt(Lookup(root, "sweeper.offset")).value_or(1);
  if (unit == "day") return static_cast<double>(SaturatingMul(offset, 24));
  if (unit == "hour") return static_cast<double>(offset);
  return 24;
}

// Whether `input` is of a type that takes no `paths`: the network, broker and standard-input types.
bool ReadsNoFiles(const YamlNode* input) {
  static constexpr std::string_view kTypes[] = {"stdin",  "tcp",   "udp",  "unix",
                                                "syslog", "redis", "mqtt", "kafka"};
  std::optional<std::string> type = AsString(Get(input, "type"));
  // Without a readable type the input counts as one that reads files, so its missing `paths` is an
  // error.
  if (!type) return false;
  for (std::string_view t : kTypes) {
    if (*type == t) return true;
  }
  return false;
}

platform::Result<SweepConfig> ParseSweepConfig(std::string_view yaml_text) {
  SKARVEL_ASSIGN_OR_RETURN(std::shared_ptr<const YamlNode> root, ParseYaml(yaml_text));
  const YamlNode* inputs = Lookup(root.get(), "kestrup.inputs");
  if (!inputs || inputs->kind != YamlNode::Kind::kSequence || inputs->items.empty()) {
    return platform::Status::NotFound(kNoPaths);
  }
  const YamlNode* first = inputs->items.front().get();
  const YamlNode* paths = Get(first, "paths");
  SweepConfig config;
  // The type matters only when `paths` is absent; a "tcp" input that has the key goes through the
  // list checks below.
  if (!paths && ReadsNoFiles(first)) {
    // An input that receives its events instead of reading files has no directories to sweep.
    config.remove_interval = RemoveIntervalHours(root.get());
    return config;
  }
  if (!paths || paths->kind != YamlNode::Kind::kSequence) {
    return platform::Status::NotFound(kNoPaths);
  }
  for (size_t i = 0; i < paths->items.size(); ++i) {
    std::optional<std::string> pattern = AsString(paths->items[i].get());
    if (!pattern) {
      return platform::Status::Invalid("kestrup.inputs.0.paths." + std::to_string(i) +
                                       " is not a string");
    }
    config.paths.push_back(DirectoryOf(*pattern));
  }
  config.remove_interval = RemoveIntervalHours(root.get());
  return config;
}

platform::Result<SweepConfig> ReadPathsFromYml(const std::filesystem::path& working_dir) {
  std::string dir = working_dir.string();
  if (dir.empty()) {
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return platform::Status::FromErrno("getwd", errno);
    dir = buf;
  }
  std::string file = dir;
  // "/" becomes "/kestrup.yml" and "/etc" becomes "/etc/kestrup.yml", without a doubled slash.
  if (file.empty() || file.back() != '/') file += '/';
  file += kConfigFile;
  SKARVEL_ASSIGN_OR_RETURN(std::string text, ReadWholeFile(file));
  return ParseSweepConfig(text);
}

}  // namespace vornhttp::sweeper
