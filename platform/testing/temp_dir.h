// Temporary directories for tests: a fresh directory under $TMPDIR (or /tmp), removed with
// everything in it when the object goes away.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::testing {

class TempDir {
 public:
  // The directory's name starts with `prefix`. Aborts the test program when none can be made.
  explicit TempDir(std::string_view prefix = "skarvel");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string Join(std::string_view name) const;
  std::string operator/(std::string_view name) const { return Join(name); }

 private:
  std::string path_;
};

// The seed of a randomised test: SKARVEL_TEST_SEED when set, a random one otherwise. Printed to
// standard error with the way to repeat it, so a failing run can be replayed.
uint32_t TestSeed();

}  // namespace platform::testing
