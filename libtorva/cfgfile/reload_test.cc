/*
 * Tests the reloader, the glob expansion and the change scan against real files in a temporary
 * directory. A FakeFactory records the runners it creates in a Journal, under keys made of name
 * and version, such as `a:0` for `{name: a}` and `a:two` for `{name: a, v: two}`. The tests that
 * call Run do so on a second thread and wait for the journal or for a log message before going on;
 * they read final counts after Stop, when no further pass can change them.
 */
#include "libtorva/cfgfile/reload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "libtorva/cfgfile/reload_testing.h"
#include "libtorva/cfgfile/reload_watcher.h"
#include "libtorva/logp/observer.h"
#include "libtorva/paths/paths.h"
#include "platform/testing/temp_dir.h"

namespace torva::cfgfile {
namespace {

namespace fs = std::filesystem;
using testing::FakeFactory;
using testing::Journal;
using testing::Yaml;

class ReloadTest : public ::testing::Test {
 protected:
  // Replaces the file at once (write beside, then rename), so a scan never reads half of it.
  void Write(const std::string& name, const std::string& text) {
    // For a.yml this is `.a.yml.tmp`. The glob does match names with a leading dot, so it is the
    // `.tmp` ending that keeps the file out of `*.yml`.
    std::string tmp = dir_ / "." + name + ".tmp";
    std::ofstream(tmp) << text;
    fs::rename(tmp, dir_ / name);
  }
  // Sets a file's modification time to `age` ago.
  void Age(const std::string& name, std::chrono::seconds age) {
    fs::last_write_time(dir_ / name, fs::file_time_type::clock::now() - age);
  }
  // The short period lets a reloading test go through many passes quickly; with reloading
  // disabled, Run does not use it.
  cfg::Config Section(bool reload) {
    return Yaml("{path: '" + dir_ / "*.yml" +
                "', reload: {enabled: " + (reload ? "true" : "false") + ", period: 10ms}}");
  }
  bool Logged(const std::shared_ptr<logp::Observer>& logs, const std::string& prefix) {
    // Searching backwards from position 0 can match only at the start of the message, which makes
    // this a prefix test.
    return logs->WaitFor(
        [&](const logp::ObservedEntry& e) { return e.message.rfind(prefix, 0) == 0; },
        std::chrono::seconds(10));
  }

  platform::testing::TempDir dir_{"reload_test"};
  // Declared before factory_, whose initializer uses it.
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  std::shared_ptr<FakeFactory> factory_ = std::make_shared<FakeFactory>(journal_);
};

// The runners follow the files while the reloader runs: added, changed, broken, corrected and
// removed files, each without a restart.
TEST_F(ReloadTest, RunnersFollowTheFiles) {
  auto logs = logp::ObserveLogs(logp::Level::kDebug, {"*"});
  Write("a.yml", "[{name: a}]");
  Reloader reloader(nullptr, Section(true));
  std::jthread run([&] { reloader.Run(factory_); });
  ASSERT_TRUE(journal_->WaitLive({"a:0"}));

  Write("b.yml", "[{name: b}, {name: c}]");
  ASSERT_TRUE(journal_->WaitLive({"a:0", "b:0", "c:0"}));

  // The changed subtree counts as a new one: `a:0` goes and `a:two` comes, while the runners of
  // b.yml stay.
  Write("a.yml", "[{name: a, v: two}]");
  ASSERT_TRUE(journal_->WaitLive({"a:two", "b:0", "c:0"}));

  // A broken file's subtrees are no longer wanted; the other files' runners go on.
  Write("b.yml", "[{name: b}, {name: c");
  ASSERT_TRUE(journal_->WaitLive({"a:two"}));
  EXPECT_TRUE(Logged(logs, "Error loading config from file '" + dir_ / "b.yml" + "', error "));

  // The subtrees return in the opposite order, which makes no difference to the set of live
  // runners.
  Write("b.yml", "[{name: c}, {name: b}]");
  ASSERT_TRUE(journal_->WaitLive({"a:two", "b:0", "c:0"}));

  fs::remove(dir_ / "a.yml");
  ASSERT_TRUE(journal_->WaitLive({"b:0", "c:0"}));

  reloader.Stop();
  EXPECT_TRUE(journal_->Live().empty());  // Stop returns after every runner stopped
  EXPECT_TRUE(Logged(logs, "Dynamic config reloader stopped"));
  // Runners whose subtree did not change were never restarted.
  EXPECT_EQ(journal_->Creates("a:0"), 1);
  EXPECT_EQ(journal_->Creates("a:two"), 1);
  // Two creations each: one when b.yml appeared and one when it was corrected, as breaking the
  // file had ended the first pair.
  EXPECT_EQ(journal_->Creates("b:0"), 2);
  EXPECT_EQ(journal_->Creates("c:0"), 2);
}

// A runner that could not be created is tried again at every period, even when no file changes.
TEST_F(ReloadTest, FailedRunnersAreRetried) {
  auto logs = logp::ObserveLogs(logp::Level::kDebug, {"*"});
  Write("a.yml", "[{name: a, fail: true}]");
  // An hour-old file that nobody touches gives the later scans no change to report, so a further
  // attempt can come only from the failed pass before it.
  Age("a.yml", std::chrono::hours(1));
  Reloader reloader(nullptr, Section(true));
  std::jthread run([&] { reloader.Run(factory_); });
  ASSERT_TRUE(Logged(logs, "Error creating runner from config: cannot create a:0"));
  // A second observer makes the next wait ask for another such message, from a later pass.
  logs = logp::ObserveLogs(logp::Level::kDebug, {"*"});
  EXPECT_TRUE(Logged(logs, "Error creating runner from config: cannot create a:0"));
  reloader.Stop();
}

// With reloading disabled the files are read once, at once, and later changes are ignored.
TEST_F(ReloadTest, DisabledReloadingReadsOnce) {
  auto logs = logp::ObserveLogs(logp::Level::kDebug, {"*"});
  Write("a.yml", "[{name: a}]");
  Reloader reloader(nullptr, Section(false));
  std::jthread run([&] { reloader.Run(factory_); });
  // The message is logged after the runner list was reloaded, so the live runners can be compared
  // below without waiting.
  ASSERT_TRUE(Logged(logs, "Loading of config files completed."));
  EXPECT_EQ(journal_->Live(), (std::map<std::string, int>{{"a:0", 1}}));
  Write("a.yml", "[{name: a, v: two}]");
  Write("b.yml", "[{name: b}]");
  reloader.Stop();
  EXPECT_TRUE(journal_->Live().empty());
  EXPECT_EQ(journal_->Creates("a:two") + journal_->Creates("b:0"), 0);
}

TEST_F(ReloadTest, LoadRunsOnePassAndStopsItsRunners) {
  auto logs = logp::ObserveLogs(logp::Level::kDebug, {"*"});
  Write("a.yml", "[{name: a}]");
  // Reloading is enabled here, yet Load still makes a single pass: it does not read that setting.
  Reloader reloader(nullptr, Section(true));
  reloader.Load(factory_);
  EXPECT_EQ(journal_->Creates("a:0"), 1);
  EXPECT_TRUE(journal_->Live().empty());
  EXPECT_TRUE(Logged(logs, "Loading of config files completed."));

  Write("a.yml", "[{name: a, fail: true}]");
  // Load can be called again on the same object, because each call builds its own watcher and
  // runner list.
  reloader.Load(factory_);
  EXPECT_TRUE(Logged(logs, "Error loading configuration files: 1 error: Error creating runner"));
}

TEST_F(ReloadTest, CheckRefusesOnlyWithReloadingDisabled) {
  // In the valid case the bad subtree is disabled and so never reaches the factory. The rejection
  // in the last case carries no added prefix, unlike the scan and load errors, which are wrapped.
  struct Case {
    const char* what;
    std::string path;
    std::string file;
    std::string error;  // prefix; empty for success
  } cases[] = {
      {"valid", "*.yml", "[{name: a}, {name: b, bad: true, enabled: false}]", ""},
      {"malformed glob", "[.yml", "[{name: a}]", "fetching config files: syntax error in pattern"},
      {"broken file", "*.yml", "[{name: a", "loading configs: 1 error: "},
      {"not a list", "*.yml", "{name: a}", "loading configs: 1 error: "},
      {"rejected subtree", "*.yml", "[{name: a}, {name: b, bad: true}]", "rejected b:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write("a.yml", c.file);
    auto section = Yaml("{path: '" + dir_ / c.path + "'}");
    platform::Status st = Reloader(nullptr, section).Check(*factory_);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.message();
    } else {
      EXPECT_EQ(st.message().rfind(c.error, 0), 0u) << st.message();
    }
    // The same files, broken or not, must pass once reloading is enabled, since Check then returns
    // before it looks at them.
    ASSERT_TRUE(section.SetBool("reload.enabled", -1, true).ok());
    EXPECT_TRUE(Reloader(nullptr, section).Check(*factory_).ok());
  }
  EXPECT_EQ(journal_->Creates("a:0"), 0);  // checking runs nothing
}

TEST_F(ReloadTest, SectionDefaultsAndPath) {
  // The paths are process-wide, so they are saved here and put back at the end. The checks in
  // between are EXPECTs, which do not leave the test early and skip that.
  paths::Path saved = paths::Paths();
  paths::Paths().config = dir_.path();
  // An empty path resolves to the configuration directory itself. In the last two cases one key
  // cannot be read: `often` leaves the period at 10s and `[1]` leaves the path empty, while the
  // other keys still take effect.
  struct Case {
    const char* section;
    std::string path;
    bool enabled;
    std::chrono::nanoseconds period;
  } cases[] = {
      {"{}", dir_.path(), false, std::chrono::seconds(10)},
      {"{path: 'inputs.d/*.yml'}", dir_ / "inputs.d/*.yml", false, std::chrono::seconds(10)},
      {"{path: /etc/x/*.yml, reload.enabled: true, reload.period: 1m}", "/etc/x/*.yml", true,
       std::chrono::minutes(1)},
      {"{path: /x, reload: {enabled: true, period: often}}", "/x", true, std::chrono::seconds(10)},
      {"{path: [1], reload: {enabled: true}}", dir_.path(), true, std::chrono::seconds(10)},
  };
  for (const Case& c : cases) {
    Reloader r(nullptr, Yaml(c.section));
    EXPECT_EQ(r.path(), c.path) << c.section;
    EXPECT_EQ(r.config().reload.enabled, c.enabled) << c.section;
    EXPECT_EQ(r.config().reload.period, c.period) << c.section;
  }
  paths::Paths() = saved;
}

TEST_F(ReloadTest, GlobMatchesPerElementInOrder) {
  fs::create_directories(dir_ / "d1");
  fs::create_directories(dir_ / "d2");
  fs::create_directories(dir_ / "sub.yml");
  // Created out of order, while the expected lists below are sorted.
  for (const char* f : {"b.yml", "a.yml", ".h.yml", "c.yaml", "d1/x.yml", "d2/x.yml", "d2/y.yml"}) {
    std::ofstream(dir_ / f) << "[]";
  }
  // A star matches a leading dot and also directories such as sub.yml, but does not cross a slash,
  // so `*.yml` finds nothing in d1. A question mark stands for exactly one character, which rules
  // out sub.yml. A missing directory gives an empty result, not an error.
  struct Case {
    std::string pattern;
    std::vector<std::string> want;
  } cases[] = {
      {"*.yml", {".h.yml", "a.yml", "b.yml", "sub.yml"}},
      {"[ab].yml", {"a.yml", "b.yml"}},
      {"[!ab].yaml", {"c.yaml"}},
      {"?.y*", {"a.yml", "b.yml", "c.yaml"}},
      {"d*/*.yml", {"d1/x.yml", "d2/x.yml", "d2/y.yml"}},
      {"a.yml", {"a.yml"}},
      {"none/*.yml", {}},
  };
  for (const Case& c : cases) {
    auto got = Glob(dir_ / c.pattern);
    ASSERT_TRUE(got.ok()) << c.pattern;
    std::vector<std::string> want;
    for (const auto& w : c.want) want.push_back(dir_ / w);
    EXPECT_EQ(*got, want) << c.pattern;
  }
  // An unclosed class, a trailing backslash, and a class split by a slash: patterns are matched
  // element by element, so the last one falls into `[a` and `b].yml`.
  for (const char* bad : {"[a.yml", "a\\", "[a/b].yml"}) {
    EXPECT_EQ(Glob(dir_ / bad).status().message(), "syntax error in pattern") << bad;
  }
}

// Whether a scan reports a change: by modification time and by the list of names.
TEST_F(ReloadTest, ScanReportsChanges) {
  fs::create_directories(dir_ / "sub.yml");  // not a regular file: never listed
  Write("a.yml", "[]");
  Write("b.yml", "[]");
  Age("a.yml", std::chrono::hours(1));
  Age("b.yml", std::chrono::hours(1));
  GlobWatcher w(dir_ / "*.yml");
  GlobWatcher::ScanResult first = w.Scan();
  // Both files are an hour old, yet the first scan reports a change.
  EXPECT_TRUE(first.updated);
  EXPECT_EQ(first.files, (std::vector<std::string>{dir_ / "a.yml", dir_ / "b.yml"}));

  // The steps share one watcher, so each is judged against the scans before it. Moving a time back
  // to an hour ago is no change, though the time differs from the last scan. Adding an old file is
  // one, because the list of names differs, and so is a rename, which keeps the number of files
  // the same.
  struct Step {
    const char* what;
    std::function<void()> change;
    bool updated;
  } steps[] = {
      {"nothing", [] {}, false},
      {"touched", [&] { Age("a.yml", std::chrono::seconds(0)); }, true},
      {"old again", [&] { Age("a.yml", std::chrono::hours(1)); }, false},
      {"old file added", [&] { Write("c.yml", "[]"), Age("c.yml", std::chrono::hours(1)); }, true},
      {"renamed", [&] { fs::rename(dir_ / "c.yml", dir_ / "d.yml"); }, true},
      {"removed", [&] { fs::remove(dir_ / "d.yml"); }, true},
      {"nothing again", [] {}, false},
  };
  for (const Step& s : steps) {
    s.change();
    GlobWatcher::ScanResult r = w.Scan();
    EXPECT_TRUE(r.error.ok());
    EXPECT_EQ(r.updated, s.updated) << s.what;
  }
  // A pattern that cannot be parsed gives an error with no files and no change, even on a first
  // scan.
  GlobWatcher bad(dir_ / "[");
  GlobWatcher::ScanResult r = bad.Scan();
  EXPECT_EQ(r.error.message(), "syntax error in pattern");
  EXPECT_FALSE(r.updated);
  EXPECT_TRUE(r.files.empty());
}

}  // namespace
}  // namespace torva::cfgfile
