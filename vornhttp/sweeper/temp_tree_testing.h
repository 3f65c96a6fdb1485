// A tree of files for the sweeper's tests, built in a temporary directory that goes with the
// object.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/testing/temp_dir.h"

namespace vornhttp::sweeper {

class TempTree {
 public:
  const std::string& root() const { return dir_.path(); }
  std::string Path(const std::string& rel) const { return dir_ / rel; }

  // Creates a file (and its missing parent directories) holding `content`.
  void Write(const std::string& rel, const std::string& content = "x") const {
    std::filesystem::create_directories(std::filesystem::path(Path(rel)).parent_path());
    std::ofstream(Path(rel)) << content;
  }
  void MkDir(const std::string& rel) const { std::filesystem::create_directories(Path(rel)); }
  void Symlink(const std::string& target, const std::string& rel) const {
    std::filesystem::create_symlink(target, Path(rel));
  }
  // Whether the entry itself exists (a dangling link counts).
  bool Exists(const std::string& rel) const {
    struct stat st;
    return ::lstat(Path(rel).c_str(), &st) == 0;
  }

 private:
  platform::testing::TempDir dir_{"sweeper"};
};

}  // namespace vornhttp::sweeper
