// Heap profiles with the allocator the agent links: this program is linked with jemalloc and
// configured as the agent is, with the profiler ready but inactive.
#include <gtest/gtest.h>
#include <httplib.h>
#include <jemalloc/jemalloc.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "libtorva/service/profiling.h"
#include "platform/testing/temp_dir.h"

extern "C" {
// NOLINTNEXTLINE: the allocator looks this name up.
const char* malloc_conf = "narenas:1,prof:true,prof_active:false";
}

namespace torva::service {
namespace {

bool SamplingActive() {
  bool on = false;
  size_t len = sizeof on;
  EXPECT_EQ(mallctl("prof.active", &on, &len, nullptr, 0), 0);
  return on;
}

// The number of sampled live allocations a profile counts in all, from its "t*:" total line.
long SampledObjects(const std::string& profile) {
  EXPECT_EQ(profile.rfind("heap_v2/", 0), 0u) << profile.substr(0, 100);
  size_t at = profile.find("t*: ");
  if (at == std::string::npos) return -1;
  return std::strtol(profile.c_str() + at + 4, nullptr, 10);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(HeapProfileTest, FileAndEndpointCarryTheAllocationsMadeWhileRunning) {
  platform::testing::TempDir dir("heap_profile_test");
  ASSERT_TRUE(HeapProfilerAvailable());
  EXPECT_FALSE(SamplingActive());
  ProfileSettings settings;
  settings.memprofile = dir / "mem.prof";
  settings.httpprof = "127.0.0.1:0";
  auto p = Profiling::BeforeRun(settings);
  ASSERT_TRUE(p.ok()) << p.status().message();
  EXPECT_TRUE(SamplingActive());

  // 64 MiB in 1 MiB blocks: with one sample per 512 KiB on average, many are sampled.
  std::vector<std::unique_ptr<char[]>> kept;
  for (int i = 0; i < 64; ++i) {
    kept.emplace_back(new char[1 << 20]);
    kept.back()[0] = static_cast<char>(i);
  }
  httplib::Client cli("127.0.0.1", (*p)->HttpPort());
  auto heap = cli.Get("/debug/pprof/heap");
  ASSERT_TRUE(heap);
  EXPECT_EQ(heap->status, 200);
  EXPECT_GE(SampledObjects(heap->body), 32);

  (*p)->Cleanup();
  EXPECT_FALSE(SamplingActive());
  const std::string file = ReadAll(settings.memprofile);
  EXPECT_GE(SampledObjects(file), 32);
  EXPECT_NE(file.find("MAPPED_LIBRARIES:"), std::string::npos);
}

}  // namespace
}  // namespace torva::service
