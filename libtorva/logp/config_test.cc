/*
 * Checks the logging setup from flag handling and destination choice up to real files written by
 * several threads. The plain tests compare results against tables or a parsed section; the fixture
 * tests install a logger and mostly read back the files it writes in a temporary directory. That
 * logger is shared by the whole process, so the fixture swaps in an observer and turns the plain
 * logger back on after each test.
 */
#include "libtorva/logp/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "libtorva/logp/logger.h"
#include "libtorva/logp/observer.h"
#include "libtorva/logp/stdlog.h"
#include "platform/testing/temp_dir.h"

namespace torva::logp {
namespace {

namespace fs = std::filesystem;

TEST(ConfigTest, FlagsOverlayTheSettings) {
  struct Case {
    Level level;
    std::vector<std::string> selectors;
    Flags flags;
    Level want_level;
    std::vector<std::string> want_selectors;
    bool want_stderr;
  };
  // The third and fourth rows show both sides of -v: critical drops to info, while debug stays.
  // The last row shows that -d appends after the configured "a" and sets debug even from error.
  const Case cases[] = {
      {Level::kInfo, {}, {}, Level::kInfo, {}, false},
      {Level::kError, {}, {.verbose = true}, Level::kInfo, {}, false},
      {Level::kCritical, {}, {.verbose = true}, Level::kInfo, {}, false},
      {Level::kDebug, {}, {.verbose = true}, Level::kDebug, {}, false},
      {Level::kWarning, {}, {.to_stderr = true}, Level::kWarning, {}, true},
      {Level::kError, {"a"}, {.debug = {"b,c", "*"}}, Level::kDebug, {"a", "b", "c", "*"}, false},
  };
  for (const Case& c : cases) {
    Config config = DefaultConfig("kestrup");
    config.level = c.level;
    config.selectors = c.selectors;
    ApplyFlags(c.flags, &config);
    EXPECT_EQ(config.level, c.want_level);
    EXPECT_EQ(config.selectors, c.want_selectors);
    EXPECT_EQ(config.to_stderr, c.want_stderr);
  }
}

TEST(ConfigTest, Destination) {
  struct Case {
    std::string environment;
    bool to_stderr, to_syslog, to_files, to_eventlog;
    Destination want;
  };
  // In a container, to_files alone turns the choice from standard error to files. The last two
  // rows set to_files next to a system log switch, which is checked first and wins.
  const Case cases[] = {
      {"default", false, false, false, false, Destination::kFiles},
      {"default", true, false, true, false, Destination::kStderr},
      {"container", false, false, false, false, Destination::kStderr},
      {"container", false, false, true, false, Destination::kFiles},
      {"systemd", false, false, false, false, Destination::kStderr},
      {"default", false, true, true, false, Destination::kSystemLog},
      {"default", false, false, true, true, Destination::kSystemLog},
  };
  for (const Case& c : cases) {
    Config config = DefaultConfig("kestrup", c.environment);
    config.to_stderr = c.to_stderr;
    config.to_syslog = c.to_syslog;
    config.to_files = c.to_files;
    config.to_eventlog = c.to_eventlog;
    EXPECT_EQ(ChooseDestination(config), c.want) << c.environment;
  }
}

TEST(ConfigTest, LogFilePath) {
  struct Case {
    std::string logs_dir, path, name, want;
  };
  const Case cases[] = {
      {"/opt/k/logs", "", "", "/opt/k/logs/kestrup"},
      {"/opt/k/logs", "sub", "agent", "/opt/k/logs/sub/agent"},
      {"/opt/k/logs", "/var/log/k", "", "/var/log/k/kestrup"},
      {"", "", "", "./kestrup"},
  };
  for (const Case& c : cases) {
    Config config = DefaultConfig("kestrup");
    config.logs_dir = c.logs_dir;
    config.files.path = c.path;
    config.files.name = c.name;
    EXPECT_EQ(LogFilePath(config), c.want);
  }
}

class ConfigureTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ObserveLogs(Level::kInfo);  // release the files before removing them
    StdLogDiscard(false);
  }
  Config FileConfig() {
    Config config = DefaultConfig("kestrup");
    config.logs_dir = dir_ / "logs";
    return config;
  }
  std::string Read(const std::string& name) {
    // The / binds before the +, so name is appended right after "logs/". A file that cannot be
    // opened reads as an empty string.
    std::ifstream in(dir_ / "logs/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  platform::testing::TempDir dir_{"logp_test"};
};

TEST_F(ConfigureTest, DefaultsWriteTextRecordsToRotatedFiles) {
  fs::create_directories(dir_ / "logs");
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // Configure runs. Rotation on startup, on by default, then moves it to kestrup.1.
  std::ofstream(dir_ / "logs/kestrup") << "previous run\n";
  ASSERT_TRUE(Configure(FileConfig()).ok());
  Logger("registrar").Debugf("not written");
  Logger("registrar").Infow("Registry file updated", {{"states", 3}});
  ASSERT_TRUE(Sync().ok());
  EXPECT_EQ(Read("kestrup.1"), "previous run\n");
  // The pattern must match the entire file, so it also proves that the debug record was dropped
  // and exactly one record followed the rotation.
  std::regex form(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4})\tINFO\t\[registrar\]\tlogp/config_test\.cc:\d+\tRegistry file updated\t\{"states":3\}\n)");
  std::string got = Read("kestrup");
  EXPECT_TRUE(std::regex_match(got, form)) << got;
  struct stat st;
  ASSERT_EQ(stat((dir_ / "logs/kestrup").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigureTest, JsonLayoutToFiles) {
  Config config = FileConfig();
  config.json = true;
  config.files.name = "agent";
  ASSERT_TRUE(Configure(config).ok());
  Logger("monitoring").Warnf("slow {}", "output");
  std::string got = Read("agent");
  std::regex form(
      R"(\{"level":"warn","timestamp":"[^"]+","logger":"monitoring","caller":"logp/config_test\.cc:\d+","message":"slow output"\}\n)");
  EXPECT_TRUE(std::regex_match(got, form)) << got;
}

TEST_F(ConfigureTest, InvalidFileSettingsFailAndKeepThePreviousLogger) {
  struct Case {
    void (*change)(Config*);
    std::string message;
  };
  // The values are set straight on the struct, past the limits that Describe puts on a
  // configuration section, so the failures come from building the output. For example, 500 ms is
  // below the one-second minimum.
  const Case cases[] = {
      {[](Config* c) { c->files.rotateeverybytes = 0; },
       "failed to build log output: file rotator max file size must be greater than 0"},
      {[](Config* c) { c->files.interval = std::chrono::milliseconds(500); },
       "failed to build log output: the minimum time interval for log rotation is 1 second"},
      {[](Config* c) { c->files.keepfiles = 2000; },
       "failed to build log output: file rotator max backups 2000 is greater than the limit of "
       "1024"},
  };
  for (const Case& c : cases) {
    auto observer = ObserveLogs(Level::kInfo);
    Config config = FileConfig();
    c.change(&config);
    platform::Status st = Configure(config);
    EXPECT_EQ(st.message(), c.message);
    // Reaches the observer only if the failed Configure left the installed core in place.
    Logger("x").Infof("still observed");
    EXPECT_EQ(observer->Messages(), std::vector<std::string>{"still observed"});
  }
}

TEST_F(ConfigureTest, PlainProcessLoggerIsSilencedUnlessSelected) {
  struct Case {
    Flags flags;
    bool printed;
  };
  // Selecting only "registrar" turns debug on but keeps the plain logger silent. The space in
  // "publisher, stdlog" checks that pieces are trimmed before they are compared.
  const Case cases[] = {
      {{}, false},
      {{.debug = {"registrar"}}, false},
      {{.debug = {"*"}}, true},
      {{.debug = {"publisher, stdlog"}}, true},
  };
  for (const Case& c : cases) {
    // Starts each case with the plain logger on, so silence must come from this Logging call and
    // not from the case before.
    StdLogDiscard(false);
    ASSERT_TRUE(Logging("kestrup", "default", dir_ / "logs", c.flags, nullptr).ok());
    ::testing::internal::CaptureStderr();
    StdLogPrint("plain message");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("plain message") != std::string::npos, c.printed)
        << (c.flags.debug.empty() ? "" : c.flags.debug[0]);
  }
}

TEST_F(ConfigureTest, LoggingAppliesTheSectionThenTheFlags) {
  // The callback raises the level to error and -v brings it back to info. In the opposite order
  // the info record would be dropped.
  Flags flags{.verbose = true};
  ASSERT_TRUE(Logging("kestrup", "default", dir_ / "logs", flags, [](Config* c) {
                c->level = Level::kError;
                c->files.name = "from-section";
                return platform::Status::OK();
              }).ok());
  Logger("x").Infof("info passes after -v");
  EXPECT_NE(Read("from-section").find("info passes after -v"), std::string::npos);

  platform::Status st = Logging("kestrup", "default", dir_.path(), {},
                                [](Config*) { return platform::Status::Invalid("bad section"); });
  // The callback's error comes back without the "failed to build log output" prefix, since
  // Configure is never reached.
  EXPECT_EQ(st.message(), "bad section");
}

TEST(SettingsTest, UnpacksTheLoggingSection) {
  auto section = cfg::NewConfigFrom(
      "level: Warning\nselectors: [a, b]\njson: true\nto_files: true\n"
      "files: {name: agent, rotateeverybytes: 2048, keepfiles: 3, permissions: 0640, "
      "interval: 1h, rotateonstartup: false}\n");
  ASSERT_TRUE(section.ok()) << section.status().message();
  Config config = DefaultConfig("kestrup");
  ASSERT_TRUE(section->Unpack(&config).ok());
  EXPECT_EQ(config.level, Level::kWarning);
  EXPECT_EQ(config.selectors, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(config.json);
  EXPECT_TRUE(config.to_files);
  EXPECT_EQ(config.files.name, "agent");
  EXPECT_EQ(config.files.rotateeverybytes, 2048u);
  EXPECT_EQ(config.files.keepfiles, 3u);
  // Both sides are octal, so the section's 0640 must arrive as 416 in decimal, not 640.
  EXPECT_EQ(config.files.permissions, 0640u);
  EXPECT_EQ(config.files.interval, std::chrono::hours(1));
  EXPECT_FALSE(config.files.rotateonstartup);
  EXPECT_TRUE(config.files.redirect_stderr == false && config.to_stderr == false);

  // 1025 and 0 each lie one step outside the bounds of 1024 and 1; the dotted keys reach into the
  // nested files settings.
  for (const char* bad : {"level: loud", "files.keepfiles: 1025", "files.rotateeverybytes: 0"}) {
    auto c = cfg::NewConfigFrom(bad);
    ASSERT_TRUE(c.ok());
    Config into = DefaultConfig("kestrup");
    platform::Status st = c->Unpack(&into);
    EXPECT_FALSE(st.ok()) << bad;
    if (std::string_view(bad) == "level: loud") {
      EXPECT_NE(st.message().find("invalid level 'loud'"), std::string::npos) << st.message();
    }
  }
}

TEST_F(ConfigureTest, ConcurrentRecordsStayWholeAcrossRotations) {
  Config config = FileConfig();
  config.files.rotateeverybytes = 4096;
  // Even at one record per file, 800 records need fewer than 1024 backups, so no rotation can
  // delete one.
  config.files.keepfiles = 1024;
  ASSERT_TRUE(Configure(config).ok());
  constexpr int kThreads = 4, kRecords = 200;
  {
    // Leaving this block joins the threads, so all records are written before the files are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        Logger log(fmt::format("worker{}", t));
        for (int i = 0; i < kRecords; ++i) log.Infof("record {} of worker {}", i, t);
      });
    }
  }
  ASSERT_TRUE(Sync().ok());
  std::set<std::string> seen;
  // The worker number appears in the logger name and again in the message, so a line spliced from
  // two workers' records fails the match or the comparison of the two.
  std::regex form(R"(.*\tINFO\t\[worker(\d)\]\t\S+\trecord (\d+) of worker (\d))");
  for (const auto& e : fs::directory_iterator(dir_ / "logs")) {
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, form)) << line;
      EXPECT_EQ(m[1].str(), m[3].str());
      // A key such as "2/17" stands for worker 2, record 17. Reaching 800 distinct keys proves
      // that none was lost.
      seen.insert(m[1].str() + "/" + m[2].str());
    }
    EXPECT_LE(fs::file_size(e.path()), 4096u);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kRecords));
}

}  // namespace
}  // namespace torva::logp
