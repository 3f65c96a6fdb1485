// A temporary directory removed with its content at the end of a test.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace torva::cmd::instance {

class TestDir {
 public:
  TestDir() {
    char tmpl[] = "/tmp/instance_test_XXXXXX";
    path_ = mkdtemp(tmpl) ? tmpl : "";
  }
  ~TestDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace torva::cmd::instance
