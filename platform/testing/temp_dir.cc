/*
 * Creates test directories through mkdtemp, deletes them in the destructor, and takes a random
 * test's seed from the environment or the system.
 */
#include "platform/testing/temp_dir.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

namespace platform::testing {

TempDir::TempDir(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/" + std::string(prefix) + ".XXXXXX";
  // mkdtemp writes the final name over the six X's in `tmpl`, which path_ then copies.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code passed in, a failed removal is not thrown out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Join(std::string_view name) const {
  std::string out = path_;
  out += '/';
  out += name;
  return out;
}

uint32_t TestSeed() {
  uint32_t seed;
  if (const char* fixed = std::getenv("SKARVEL_TEST_SEED"); fixed && *fixed) {
    seed = static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10));
  } else {
    seed = std::random_device{}();
  }
  std::fprintf(stderr, "test seed: %u (SKARVEL_TEST_SEED=%u repeats it)\n", seed, seed);
  return seed;
}

}  // namespace platform::testing
