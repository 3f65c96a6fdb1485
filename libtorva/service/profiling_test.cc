/*
 * Exercises Profiling from BeforeRun to Cleanup with a real listener on the loopback address and
 * real files in a temporary directory. Listeners ask for port 0 and learn the chosen port from
 * HttpPort, so they do not depend on a fixed port being free. Failures to start are checked both
 * in the returned status and in the log.
 */
#include "libtorva/service/profiling.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "libtorva/logp/observer.h"
#include "libtorva/monitoring/metrics.h"
#include "platform/testing/temp_dir.h"

namespace torva::service {
namespace {

// The test framework builds a new fixture for each test, so the tests share no directory.
class ProfilingTest : public ::testing::Test {
 protected:
  platform::testing::TempDir dir_{"profiling_test"};
};

TEST_F(ProfilingTest, EndpointServesVarsAndPprofIndex) {
  monitoring::Registry reg;
  monitoring::NewInt(&reg, "libtorva.config.scans")->Set(7);
  ProfileSettings settings;
  settings.httpprof = "127.0.0.1:0";
  auto p = Profiling::BeforeRun(settings, &reg);
  ASSERT_TRUE(p.ok()) << p.status().message();
  int port = (*p)->HttpPort();
  ASSERT_GT(port, 0);
  httplib::Client cli("127.0.0.1", port);
  auto vars = cli.Get("/debug/vars");
  ASSERT_TRUE(vars);
  EXPECT_EQ(vars->status, 200);
  EXPECT_EQ(vars->get_header_value("Content-Type"), "application/json; charset=utf-8");
  auto doc = nlohmann::json::parse(vars->body);
  EXPECT_EQ(doc["libtorva.config.scans"], 7);
  auto index = cli.Get("/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  auto cmdline = cli.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmdline);
  EXPECT_EQ(cmdline->status, 200);
  EXPECT_FALSE(cmdline->body.empty());
  // Reaches the catch-all route; the requests above show that it does not hide the named ones.
  auto unknown = cli.Get("/debug/pprof/nosuch");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  (*p)->Cleanup();
  EXPECT_EQ((*p)->HttpPort(), 0);
}

TEST_F(ProfilingTest, StartFailuresAreReportedAndLogged) {
  // An address in use.
  ProfileSettings listen;
  listen.httpprof = "127.0.0.1:0";
  // Stays alive through the loop below, which keeps its port taken for the first case.
  auto first = Profiling::BeforeRun(listen);
  ASSERT_TRUE(first.ok());
  std::string busy = "127.0.0.1:" + std::to_string((*first)->HttpPort());
  struct Case {
    const char* name;
    std::string cpuprofile, httpprof;
    std::string prefix;
  };
  // "nohostport" has no colon and fails in SplitAddress, before a server is made; the CPU case
  // fails when its file is opened.
  const Case cases[] = {
      {"address in use", "", busy, "Failed to start pprof listener: "},
      {"bad address", "", "nohostport", "Failed to start pprof listener: "},
      {"cpu file in a missing directory", dir_ / "missing/cpu.prof", "",
       "Failed to create CPU profile: "},
  };
  for (const Case& c : cases) {
    // Observing has to begin before BeforeRun, which logs the error itself.
    auto obs = logp::ObserveLogs(logp::Level::kDebug);
    ProfileSettings settings;
    settings.cpuprofile = c.cpuprofile;
    settings.httpprof = c.httpprof;
    auto p = Profiling::BeforeRun(settings);
    ASSERT_FALSE(p.ok()) << c.name;
    // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
    // system's reason open.
    EXPECT_EQ(p.status().message().rfind(c.prefix, 0), 0u) << p.status().message();
    bool logged = false;
    for (const auto& e : obs->Entries()) {
      logged |= e.severity == logp::Severity::kError && e.message.rfind(c.prefix, 0) == 0;
    }
    EXPECT_TRUE(logged) << c.name;
  }
}

TEST_F(ProfilingTest, CpuProfileIsCompletedAtCleanupAndMemProfileFileIsCreated) {
  std::string cpu = dir_ / "cpu.prof";
  std::string mem = dir_ / "mem.prof";
  ProfileSettings settings;
  settings.cpuprofile = cpu;
  settings.memprofile = mem;
  auto p = Profiling::BeforeRun(settings);
  ASSERT_TRUE(p.ok()) << p.status().message();
  // volatile keeps the loop from being optimized away, so there is CPU time to sample.
  volatile uint64_t x = 0;
  for (int i = 0; i < 20000000; ++i) x = x + static_cast<uint64_t>(i);
  (*p)->Cleanup();
  struct stat st;
  ASSERT_EQ(stat(cpu.c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0);  // the profile's header is written when sampling stops
  // Only existence is checked, since the file stays empty when heap profiling is not available.
  EXPECT_EQ(stat(mem.c_str(), &st), 0);
}

}  // namespace
}  // namespace torva::service
