/*
 * Runs the rotator against real files in a temporary directory and checks which names remain and
 * what they hold. Size limits of a few bytes force a rotation after a line or two, an injected
 * clock fixes or moves time in the interval cases, and FaultFileSystem produces write and rename
 * errors. Directory listings are compared as whole sets, so a surplus backup fails a test just as
 * a missing one does. Rotators come from the fixture's Make, except where New itself is under
 * test.
 */
#include "libtorva/common/file/rotator.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/fault_fs.h"
#include "platform/testing/temp_dir.h"

namespace torva::common::file {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

class RotatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Backup dates are formatted in local time; without a fixed zone the expected names would
    // depend on the machine.
    setenv("TZ", "UTC", 1);
    tzset();
  }

  std::string Path(const std::string& name) const { return dir_ / name; }

  std::set<std::string> Files() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      names.insert(e.path().filename().string());
    return names;
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static void Put(const std::string& path, const std::string& content) {
    std::ofstream(path) << content;
  }

  // Returns null when New fails. EXPECT_TRUE is used because ASSERT_TRUE works only in functions
  // returning void.
  std::unique_ptr<Rotator> Make(RotatorOptions options, const std::string& name = "kestrup") {
    auto r = Rotator::New(Path(name), std::move(options));
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? std::move(r).value() : nullptr;
  }

  platform::testing::TempDir dir_{"rotator_test"};
};

TEST_F(RotatorTest, RejectsInvalidOptions) {
  struct Case {
    RotatorOptions options;
    std::string message;
  };
  // Starts from valid defaults and changes one field, so the message can only come from that
  // field's check.
  auto with = [](auto change) {
    RotatorOptions o;
    change(o);
    return o;
  };
  const Case cases[] = {
      {with([](auto& o) { o.max_size_bytes = 0; }),
       "file rotator max file size must be greater than 0"},
      {with([](auto& o) { o.max_backups = 1025; }),
       "file rotator max backups 1025 is greater than the limit of 1024"},
      {with([](auto& o) { o.permissions = 01000; }),
       "file rotator permissions mask of 1000 is invalid"},
      {with([](auto& o) { o.interval = milliseconds(500); }),
       "the minimum time interval for log rotation is 1 second"},
  };
  for (const Case& c : cases) {
    auto r = Rotator::New(Path("kestrup"), c.options);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.status().message(), c.message);
  }
  // 1024 is the limit itself and still accepted; 1025 above is the first refused value.
  EXPECT_TRUE(Rotator::New(Path("kestrup"), with([](auto& o) { o.max_backups = 1024; })).ok());
  EXPECT_TRUE(Files().empty()) << "construction must not touch the file system";
}

TEST_F(RotatorTest, RotatesBySizeAndKeepsConfiguredBackups) {
  // Backups beyond the limit of 2, as a larger setting would leave them. The purge of the first
  // rotation removes .3 and .4 and stops at the missing .5.
  Put(Path("kestrup.3"), "leftover 3");
  Put(Path("kestrup.4"), "leftover 4");
  auto r = Make({.max_size_bytes = 10, .max_backups = 2});
  for (const char* line : {"aaaa\n", "bbbb\n", "cccc\n", "dddd\n", "eeee\n", "ffff\n", "gggg\n"}) {
    auto w = r->Write(line);
    ASSERT_TRUE(w.ok()) << w.status().message();
    EXPECT_EQ(*w, 5u);
  }
  ASSERT_TRUE(r->Close().ok());
  // Two lines fill a file exactly; the seventh line starts a fourth file.
  EXPECT_EQ(Files(), (std::set<std::string>{"kestrup", "kestrup.1", "kestrup.2"}));
  EXPECT_EQ(Read(Path("kestrup")), "gggg\n");
  EXPECT_EQ(Read(Path("kestrup.1")), "eeee\nffff\n");
  // Rotations came before cccc, eeee and gggg. The last one pushed aaaa and bbbb to .3, which the
  // purge then removed.
  EXPECT_EQ(Read(Path("kestrup.2")), "cccc\ndddd\n");
}

TEST_F(RotatorTest, ExistingFileOnStartup) {
  struct Case {
    bool rotate_on_startup;
    std::string current;
    std::set<std::string> files;
  };
  const Case cases[] = {
      {true, "new\n", {"kestrup", "kestrup.1"}},
      {false, "old\nnew\n", {"kestrup"}},
  };
  for (const Case& c : cases) {
    // Both cases use the same file name, so the directory is emptied in between; the second would
    // otherwise also find the first one's backup.
    fs::remove_all(dir_.path());
    fs::create_directory(dir_.path());
    Put(Path("kestrup"), "old\n");
    auto r = Make({.rotate_on_startup = c.rotate_on_startup});
    ASSERT_TRUE(r->Write("new\n").ok());
    ASSERT_TRUE(r->Close().ok());
    EXPECT_EQ(Files(), c.files) << c.rotate_on_startup;
    EXPECT_EQ(Read(Path("kestrup")), c.current);
    if (c.rotate_on_startup) {
      EXPECT_EQ(Read(Path("kestrup.1")), "old\n");
    }
  }
}

TEST_F(RotatorTest, AppendedFileCountsItsExistingSize) {
  Put(Path("kestrup"), "12345678");
  // Opening the file sets size_ to 8 and returns before the size comparison, so the 3 bytes that
  // follow make 11 and the rotation falls on the next write.
  auto r = Make({.max_size_bytes = 10, .rotate_on_startup = false});
  ASSERT_TRUE(r->Write("abc").ok());  // opens the file for appending
  ASSERT_TRUE(r->Write("d").ok());    // 11 + 1 bytes would pass the limit
  ASSERT_TRUE(r->Close().ok());
  EXPECT_EQ(Read(Path("kestrup")), "d");
  EXPECT_EQ(Read(Path("kestrup.1")), "12345678abc");
}

TEST_F(RotatorTest, RefusesDataLargerThanTheFile) {
  auto r = Make({.max_size_bytes = 4});
  // The length check comes before the file is opened, which is why no file appears. Four bytes
  // then meet the limit exactly and are accepted.
  auto w = r->Write("12345");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.status().message(),
            "data size (5 bytes) is greater than the max file size (4 bytes)");
  EXPECT_TRUE(Files().empty());
  EXPECT_TRUE(r->Write("1234").ok());
  EXPECT_EQ(Read(Path("kestrup")), "1234");
}

// Records land where one Write each would put them: never split across files, a record larger
// than a file refused alone.
TEST_F(RotatorTest, WriteRecordsPlacesEachRecordAsWriteWould) {
  const std::string records[] = {"aaaa\n",         "bbbb\n", "cccc\n",
                                 "0123456789AB\n", "dd\n",   "eeeeeeeee\n"};
  std::string data;
  std::vector<size_t> ends;
  for (const std::string& r : records) {
    data += r;
    ends.push_back(data.size());
  }
  auto r = Make({.max_size_bytes = 10, .max_backups = 3});
  std::vector<size_t> failed;
  std::string error;
  // aaaa and bbbb fill 10 bytes as one batch, and cccc rotates. The 13-byte record is refused
  // without a rotation, so dd still joins cccc at 5 + 3 = 8 bytes; the last record needs all 10
  // and rotates again.
  const size_t done = r->WriteRecords(data, ends, [&](size_t i, const platform::Status& st) {
    failed.push_back(i);
    error = st.message();
  });
  ASSERT_TRUE(r->Close().ok());
  EXPECT_EQ(done, 5u);
  EXPECT_EQ(failed, std::vector<size_t>{3});
  EXPECT_EQ(error, "data size (13 bytes) is greater than the max file size (10 bytes)");
  EXPECT_EQ(Files(), (std::set<std::string>{"kestrup", "kestrup.1", "kestrup.2"}));
  EXPECT_EQ(Read(Path("kestrup.2")), "aaaa\nbbbb\n");
  EXPECT_EQ(Read(Path("kestrup.1")), "cccc\ndd\n");
  EXPECT_EQ(Read(Path("kestrup")), "eeeeeeeee\n");
}

// A failing disk fails the records of the write it hits and nothing after it; short writes are
// completed.
TEST_F(RotatorTest, DiskFaultsFailOnlyTheRecordsTheyHit) {
  // Declared before the rotators, which keep a reference to it and must be destroyed first.
  platform::testing::FaultFileSystem fs;
  auto r = Make({.max_size_bytes = 100, .fs = &fs});
  auto write = [&](std::string data, std::vector<size_t> ends) {
    std::vector<std::string> errors;
    r->WriteRecords(data, ends, [&](size_t i, const platform::Status& st) {
      errors.push_back(std::to_string(i) + ": " + st.message());
    });
    return errors;
  };
  fs.Inject(
      {.op = platform::testing::FaultOp::kWrite, .path_contains = "", .times = 1, .err = ENOSPC});
  // Both records fit into one batch, so a single injected fault fails the two of them, and a and b
  // are absent from the contents read below.
  const auto errors = write("a\nb\n", {2, 4});
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(errors[0].starts_with("0: failed to write to file: write ")) << errors[0];
  EXPECT_TRUE(errors[1].ends_with("No space left on device")) << errors[1];

  fs.Inject({.op = platform::testing::FaultOp::kWrite, .path_contains = "", .short_write = true});
  // Passes because WriteAllLocked loops until the batch is complete.
  EXPECT_TRUE(write("ccc\nddd\n", {4, 8}).empty());
  fs.Clear();
  EXPECT_TRUE(write("e\n", {2}).empty());
  ASSERT_TRUE(r->Close().ok());
  EXPECT_EQ(Read(Path("kestrup")), "ccc\nddd\ne\n");

  // A rotation that cannot rename fails the record that needed it; the next one starts afresh.
  auto small = Make({.max_size_bytes = 4, .fs = &fs}, "small");
  std::vector<size_t> failed;
  auto note = [&](size_t i, const platform::Status&) { failed.push_back(i); };
  small->WriteRecords("abc\n", std::vector<size_t>{4}, note);
  // The rename fails after the file was closed, so def is lost and no file is open. ghi then goes
  // through OpenNewFile, which finds abc still in place and rotates it because rotate_on_startup
  // defaults to true.
  fs.Inject({.op = platform::testing::FaultOp::kRename, .path_contains = "", .times = 1});
  small->WriteRecords("def\n", std::vector<size_t>{4}, note);
  small->WriteRecords("ghi\n", std::vector<size_t>{4}, note);
  ASSERT_TRUE(small->Close().ok());
  EXPECT_EQ(failed, std::vector<size_t>{0});
  EXPECT_EQ(Read(Path("small")), "ghi\n");
  EXPECT_EQ(Read(Path("small.1")), "abc\n");
}

TEST_F(RotatorTest, ManualRotateStartsAFreshFile) {
  auto r = Make({});
  ASSERT_TRUE(r->Write("first\n").ok());
  // The default options set no interval, so the backup gets a number, not a date.
  ASSERT_TRUE(r->Rotate().ok());
  ASSERT_TRUE(r->Write("second\n").ok());
  ASSERT_TRUE(r->Sync().ok());
  EXPECT_EQ(Read(Path("kestrup")), "second\n");
  EXPECT_EQ(Read(Path("kestrup.1")), "first\n");
}

TEST_F(RotatorTest, FileAndDirectoryPermissions) {
  struct Case {
    uint32_t file_mode;
    uint32_t dir_mode;
  };
  // Under a umask of 022, 0666 shows that the file mode is set regardless of it. Directory modes
  // do pass through the umask, so the expected ones need one that, like 022, masks none of their
  // bits.
  const Case cases[] = {{0600, 0700}, {0640, 0750}, {0604, 0705}, {0644, 0755}, {0666, 0755}};
  for (const Case& c : cases) {
    std::string sub = fmt::format("logs{:o}/nested", c.file_mode);
    auto r = Make({.permissions = c.file_mode}, sub + "/kestrup");
    ASSERT_TRUE(r->Write("x\n").ok());
    struct stat st;
    ASSERT_EQ(stat(Path(sub + "/kestrup").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.file_mode);
    ASSERT_EQ(stat(Path(sub).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.dir_mode) << std::oct << c.file_mode;
  }
}

TEST_F(RotatorTest, DailyIntervalNamesBackupsByDate) {
  // 2020-05-07T10:00:00Z
  auto now = std::chrono::system_clock::from_time_t(1588845600);
  // Each line is 7 bytes against a limit of 8, so no two share a file.
  RotatorOptions o{.max_size_bytes = 8, .max_backups = 7, .interval = hours(24)};
  // Captured by reference, so that the rotator sees now move forward below.
  o.clock = [&now] { return now; };
  auto r = Make(std::move(o));
  ASSERT_TRUE(r->Write("a-line\n").ok());
  ASSERT_TRUE(r->Write("b-line\n").ok());  // size
  ASSERT_TRUE(r->Write("c-line\n").ok());  // size
  now += hours(24);
  // The file moved here holds c-line from 7 May, so the backup takes that date and the next
  // number, 3.
  ASSERT_TRUE(r->Write("d-line\n").ok());  // new day
  ASSERT_TRUE(r->Close().ok());
  EXPECT_EQ(Files(), (std::set<std::string>{"kestrup", "kestrup-2020-05-07-1",
                                            "kestrup-2020-05-07-2", "kestrup-2020-05-07-3"}));
  EXPECT_EQ(Read(Path("kestrup-2020-05-07-1")), "a-line\n");
  EXPECT_EQ(Read(Path("kestrup-2020-05-07-3")), "c-line\n");
  EXPECT_EQ(Read(Path("kestrup")), "d-line\n");
}

TEST_F(RotatorTest, IntervalDatePartPerPeriod) {
  struct Case {
    std::chrono::seconds interval;
    std::string backup;
  };
  // The file is first written at 2020-05-07T14:03:22Z and rotated by hand.
  const Case cases[] = {
      {seconds(1), "kestrup-2020-05-07-14-03-22-1"}, {seconds(60), "kestrup-2020-05-07-14-03-1"},
      {hours(1), "kestrup-2020-05-07-14-1"},         {hours(24 * 7), "kestrup-2020-19-1"},
      {hours(24 * 30), "kestrup-2020-05-1"},         {hours(24 * 365), "kestrup-2020-1"},
      {hours(2), "kestrup-2020-05-07-14-00-00-1"},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_.path());
    fs::create_directory(dir_.path());
    // This is 202 seconds past 1588860000, a multiple of 7200, so the two-hour case is named
    // 14-00-00. The weekly case gives ISO week 19.
    auto now = std::chrono::system_clock::from_time_t(1588860202);
    RotatorOptions o{.interval = c.interval};
    o.clock = [now] { return now; };
    auto r = Make(std::move(o));
    ASSERT_TRUE(r->Write("x\n").ok());
    ASSERT_TRUE(r->Rotate().ok());
    // Nothing is written after Rotate, so the backup is the only file.
    EXPECT_EQ(Files(), (std::set<std::string>{c.backup})) << c.interval.count();
  }
}

TEST_F(RotatorTest, IntervalPurgeKeepsNewestByNumberAndSparesOtherFiles) {
  // With the one made below there are eleven backups, and max_backups 3 drops eight. Sorted as
  // plain text, 10 and 11 would come before 2, and 7, 8 and 9 would be kept instead.
  for (int i = 1; i <= 10; ++i) Put(Path(fmt::format("kestrup-2020-05-07-{}", i)), "old");
  // The purge looks for names starting with "kestrup-", which this one does not.
  Put(Path("kestrup.yml"), "not a log");
  auto now = std::chrono::system_clock::from_time_t(1588845600);
  RotatorOptions o{.max_backups = 3, .interval = hours(24)};
  o.clock = [now] { return now; };
  auto r = Make(std::move(o));
  ASSERT_TRUE(r->Write("x\n").ok());
  ASSERT_TRUE(r->Rotate().ok());
  EXPECT_EQ(Files(), (std::set<std::string>{"kestrup.yml", "kestrup-2020-05-07-9",
                                            "kestrup-2020-05-07-10", "kestrup-2020-05-07-11"}));
}

TEST_F(RotatorTest, SafeFileRotateKeepsPreviousAsOld) {
  Put(Path("meta.json"), "previous");
  Put(Path("meta.json.old"), "stale");
  Put(Path("meta.json.new"), "next");
  // The stale .old gives way to the previous content, and the temporary name disappears because
  // the file is renamed, not copied.
  ASSERT_TRUE(SafeFileRotate(Path("meta.json"), Path("meta.json.new")).ok());
  EXPECT_EQ(Read(Path("meta.json")), "next");
  EXPECT_EQ(Read(Path("meta.json.old")), "previous");
  EXPECT_FALSE(fs::exists(Path("meta.json.new")));

  // No earlier file: still succeeds.
  Put(Path("fresh.tmp"), "content");
  // Moving the absent earlier file aside fails inside the call, and that result is dropped.
  EXPECT_TRUE(SafeFileRotate(Path("fresh"), Path("fresh.tmp")).ok());
  EXPECT_EQ(Read(Path("fresh")), "content");

  // A missing temporary file is the one failure reported.
  EXPECT_FALSE(SafeFileRotate(Path("fresh"), Path("missing.tmp")).ok());
}

}  // namespace
}  // namespace torva::common::file
