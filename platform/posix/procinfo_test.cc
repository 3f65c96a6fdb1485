/*
 * Checks the stat and cgroup parsers on fixed text, and the readers on live processes: the test
 * itself and a forked shell. Live values can't be known in advance, so they are compared with what
 * the system reports by other means or held within time limits. The cgroup reader also runs on a
 * made-up directory tree, which its root argument allows.
 */
#include "platform/procinfo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace platform {
namespace {

TEST(ProcStatTest, ParsesFieldsAroundAwkwardNames) {
  struct Case {
    std::string line;
    std::string name;
  };
  // Counted from the state as field 3, this puts 7 in field 4, 250 and 37 in 14 and 15, 5 in 20,
  // 4242 in 22 and 321 in 24. The values differ so that a shifted index shows.
  const std::string tail =
      " S 7 8 8 0 -1 4194560 100 0 0 0 250 37 0 0 20 0 5 0 4242 1000000 321 18446744073709551615"
      " 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
  const Case cases[] = {
      {"12 (kestrup)" + tail, "kestrup"},
      {"12 (tmux: server)" + tail, "tmux: server"},
      {"12 (a) b (c))" + tail, "a) b (c)"},
  };
  for (const Case& c : cases) {
    auto st = ParseProcStat(c.line);
    ASSERT_TRUE(st.ok()) << st.status().message();
    EXPECT_EQ(st->name, c.name);
    EXPECT_EQ(st->state, 'S');
    EXPECT_EQ(st->ppid, 7);
    EXPECT_EQ(st->utime_ticks, 250u);
    EXPECT_EQ(st->stime_ticks, 37u);
    EXPECT_EQ(st->num_threads, 5);
    EXPECT_EQ(st->start_ticks, 4242u);
    EXPECT_EQ(st->rss_pages, 321);
  }
}

TEST(ProcStatTest, RejectsMalformedLines) {
  // The first two have no parentheses around a name; the other two have them but far too few
  // fields after the name.
  for (std::string_view line : {"", "12 kestrup S 1", "12 (kestrup) S 1 2 3", "12 (x) S x"}) {
    EXPECT_FALSE(ParseProcStat(line).ok()) << line;
  }
}

TEST(ProcInfoTest, ReadsOwnProcess) {
  auto info = ReadProcessInfo();
  ASSERT_TRUE(info.ok()) << info.status().message();
  EXPECT_EQ(info->pid, getpid());
  EXPECT_GT(info->rss_bytes, 0u);
  EXPECT_GE(info->num_threads, 1);
  auto now = std::chrono::system_clock::now();
  // The start time rests on a boot time in whole seconds, hence the two seconds of slack.
  EXPECT_LE(info->start_time, now + std::chrono::seconds(2));
  EXPECT_GT(info->start_time, now - std::chrono::hours(1));

  auto exe = ProcessExe();
  ASSERT_TRUE(exe.ok());
  EXPECT_NE(exe->find("platform_posix_test"), std::string::npos) << *exe;
  auto cwd = ProcessCwd();
  ASSERT_TRUE(cwd.ok());
  EXPECT_EQ(*cwd, std::filesystem::current_path().string());
  EXPECT_GE(NumCpu(), 1);
}

TEST(ProcInfoTest, CountsOpenHandles) {
  auto before = OpenHandleCount();
  ASSERT_TRUE(before.ok());
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  auto during = OpenHandleCount();
  // Closed before the assertions, so that a failed one doesn't leak the descriptor into later
  // tests.
  close(fd);
  ASSERT_TRUE(during.ok());
  // The stream that OpenHandleCount opens for itself is left out of both counts, so the difference
  // is the one new descriptor.
  EXPECT_EQ(*during, *before + 1);
  EXPECT_FALSE(OpenHandleCount(999999999).ok());
}

// A child shell whose command line holds blanks and an empty argument. It leads a process group
// of its own, so that killing the group also ends the shell's `sleep`, which would otherwise keep
// the test's output open for half a minute.
TEST(ProcInfoTest, ReadsAnotherProcessDetails) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Child and parent both set the group, since either may run first. Whichever is first, the
    // group exists by the time of kill(-child).
    setpgid(0, 0);
    execl("/bin/sh", "sh", "-c", "sleep 30; exit 0", "", static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(child, child);
  // The command line is the child's own once exec is done.
  Result<ProcessDetails> d = Status::NotFound("not yet");
  // Up to 500 tries, 10 ms apart, allow about five seconds. Until exec is done, the child still
  // shows the name and arguments of the test program.
  for (int i = 0; i < 500; ++i) {
    d = ReadProcessDetails(child);
    if (d.ok() && d->name == "sh" && !d->args.empty()) break;
    usleep(10000);
  }
  // End and reap the child before any assertion can leave the test. Once it's reaped its /proc
  // entry is gone, which the not-found check further down needs.
  kill(-child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(d.ok()) << d.status().message();
  EXPECT_EQ(d->pid, child);
  EXPECT_EQ(d->ppid, getpid());
  EXPECT_EQ(d->name, "sh");
  EXPECT_EQ(d->args, (std::vector<std::string>{"sh", "-c", "sleep 30; exit 0", ""}));
  // The exe link names the real file, while /bin/sh is often a symbolic link, so the expected path
  // is resolved first.
  EXPECT_EQ(d->exe, std::filesystem::canonical("/bin/sh").string());
  auto now = std::chrono::system_clock::now();
  EXPECT_LE(d->start_time, now + std::chrono::seconds(2));
  EXPECT_GT(d->start_time, now - std::chrono::minutes(5));

  // Gone, or never there.
  EXPECT_EQ(ReadProcessDetails(child).status().code(), Code::kNotFound);
  EXPECT_EQ(ReadProcessDetails(0).status().code(), Code::kNotFound);
  EXPECT_EQ(ReadProcessDetails(-1).status().code(), Code::kNotFound);
}

TEST(ProcInfoTest, CgroupPaths) {
  // Covers a path with a colon in it, a line without colons, which is dropped, and a last line
  // without a line end.
  EXPECT_EQ(ParseCgroupPaths("12:pids:/docker/abc\n0::/user.slice/x:y\nbad line\n2:cpu,cpuacct:/"),
            (std::vector<std::string>{"/docker/abc", "/user.slice/x:y", "/"}));
  EXPECT_TRUE(ParseCgroupPaths("").empty());

  // The pid in the name keeps test runs at the same time apart.
  const std::string root =
      std::filesystem::temp_directory_path() / ("procinfo_cgroup_" + std::to_string(getpid()));
  std::filesystem::create_directories(root + "/proc/42");
  std::ofstream(root + "/proc/42/cgroup") << "1:name=systemd:/kubepods/pod1/c0ffee\n";
  // The slash added to the root must not matter.
  auto paths = ReadCgroupPaths(root + "/", 42);
  ASSERT_TRUE(paths.ok()) << paths.status().message();
  EXPECT_EQ(*paths, (std::vector<std::string>{"/kubepods/pod1/c0ffee"}));
  EXPECT_EQ(ReadCgroupPaths(root, 43).status().code(), Code::kNotFound);
  std::filesystem::remove_all(root);

  // This process has a listing of its own.
  auto own = ReadCgroupPaths("/", getpid());
  ASSERT_TRUE(own.ok()) << own.status().message();
  EXPECT_FALSE(own->empty());
}

}  // namespace
}  // namespace platform
