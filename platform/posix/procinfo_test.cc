#include "platform/procinfo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

namespace platform {
namespace {

TEST(ProcStatTest, ParsesFieldsAroundAwkwardNames) {
  struct Case {
    std::string line;
    std::string name;
  };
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
  close(fd);
  ASSERT_TRUE(during.ok());
  EXPECT_EQ(*during, *before + 1);
  EXPECT_FALSE(OpenHandleCount(999999999).ok());
}

}  // namespace
}  // namespace platform
