/*
 * Tests the sweeper from its parts up to whole walks. The name parser and the age comparison are
 * checked with tables and a fixed clock, then SweepTest builds a small tree, sweeps it and looks
 * at which files remain and which messages were recorded. Dates are simulated by the names alone,
 * relative to kStamp. The permission tests run their sweep through RunUnprivileged, since root
 * would pass the barriers they set up.
 */
#include "vornhttp/sweeper/sweeper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <vector>

#include "vornhttp/sweeper/temp_tree_testing.h"

namespace vornhttp::sweeper {
namespace {

constexpr std::int64_t kStamp = 1700000000;

Clock::time_point UnixAt(std::int64_t seconds, std::int64_t nanos = 0) {
  // The sum is in nanoseconds, and a clock with coarser ticks takes that only through an explicit
  // cast.
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

// Collects the sweeper's messages.
struct Messages {
  std::mutex mu;
  std::vector<std::string> lines;
  // Returns a copy made under the lock, so the caller can compare it without holding anything.
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// The clock is frozen at `now`, which makes ages exact. `messages` is held by pointer and must
// outlive the environment and its copies.
SweepEnv EnvAt(Clock::time_point now, Messages* messages) {
  return SweepEnv{[now] { return now; },
                  [messages](std::string_view m) {
                    std::lock_guard lock(messages->mu);
                    messages->lines.emplace_back(m);
                  }};
}

TEST(GetTimestampTest, ReadsTheSecondsFromTheLastDashPiece) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> want;
  };
  // In the fourth row the last dash comes after "c", which leaves "1700000000_1.log" and so the
  // same seconds as the plain name. INT64_MAX is the largest value accepted; one more is refused.
  const Case cases[] = {
      {"app-1700000000_1.log", 1700000000},
      {"app-1700000000_0.log", 1700000000},
      {"1700000000_x", 1700000000},  // no "-": the whole name
      {"a-b-c-1700000000_1.log", 1700000000},
      {"app-+1700000000_1.log", 1700000000},
      {"app-1700000000000_1.log", 1700000000000},  // milliseconds read as seconds
      {"app-9223372036854775807_1", INT64_MAX},
      {"app-9223372036854775808_1", std::nullopt},  // out of range
      {"app-1700000000_1_2.log", std::nullopt},     // three pieces
      {"app-abc_1.log", std::nullopt},
      {"app.log", std::nullopt},
      {"app-1700000000.log", std::nullopt},
      {"app-_1.log", std::nullopt},
      {"app- 1700000000_1.log", std::nullopt},  // no spaces
      {"app-17000x0000_1.log", std::nullopt},
      {"++5_1", std::nullopt},
      {"app-1700000000-x_1.log", std::nullopt},  // the last "-" piece is "x_1.log"
  };
  for (const Case& c : cases) {
    auto got = Sweeper::GetTimestamp(c.name);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      // The parsed value is printed only if there is one, since reading it from a failed result is
      // not valid.
      EXPECT_FALSE(got.ok()) << c.name << " gave " << (got.ok() ? *got : 0);
    }
  }
}

TEST(GetTimestampTest, AMinusSignIsAlwaysASeparator) {
  // Splitting at "-" comes first, so "app--5_1" and "-5_1" leave "5_1": no name reads negative.
  for (const char* name : {"app--5_1", "-5_1"}) {
    auto got = Sweeper::GetTimestamp(name);
    ASSERT_TRUE(got.ok()) << name;
    EXPECT_EQ(*got, 5) << name;
  }
}

TEST(CheckIfExpiredTest, StrictlyMoreThanTheInterval) {
  struct Case {
    double interval;
    std::int64_t age_seconds;
    std::int64_t extra_nanos;
    bool want;
  };
  // An age of 24 hours and one nanosecond is compared as 24 + 1/3.6e12 > 24, which holds, while
  // exactly 24 does not. A time ten seconds ahead has an age of about -0.0028 hours: not above 0,
  // but above -1.
  const Case cases[] = {
      {24, 24 * 3600 + 1, 0, true},
      {24, 24 * 3600, 0, false},  // equal is not expired
      {24, 24 * 3600, 1, true},   // one nanosecond past
      {24, 24 * 3600 - 1, 0, false},
      {48, 47 * 3600, 0, false},
      {0, 1, 0, true},
      {0, 0, 0, false},
      {0, -10, 0, false},  // a named time in the future
      {-1, -10, 0, true},  // unless the interval is negative
      {6, 6 * 3600 + 1, 0, true},
  };
  for (const Case& c : cases) {
    Messages m;
    // The directory is left empty because CheckIfExpired uses just the clock and the interval.
    Sweeper s("", c.interval, EnvAt(UnixAt(kStamp + c.age_seconds, c.extra_nanos), &m));
    EXPECT_EQ(s.CheckIfExpired(kStamp), c.want)
        << "interval " << c.interval << " age " << c.age_seconds << "s+" << c.extra_nanos << "ns";
  }
}

TEST(CheckIfExpiredTest, SaturatesFarFromNow) {
  Messages m;
  Sweeper s("", 24, EnvAt(UnixAt(kStamp), &m));
  // The true age exceeds 64-bit nanoseconds and is held at the maximum, about 2562047 hours, so it
  // still counts as old. The two checks below are held at the minimum, far below 24. Wrapping
  // instead could turn either result round.
  EXPECT_TRUE(s.CheckIfExpired(INT64_MIN));
  EXPECT_FALSE(s.CheckIfExpired(INT64_MAX));
  EXPECT_FALSE(s.CheckIfExpired(kStamp * 1000));  // a millisecond timestamp lies in the future
}

// Runs `body` without the privileges of root, which ignores the permission bits these tests rely
// on: as root in a child process switched to the "nobody" user, otherwise right here. Returns what
// `body` returned.
bool RunUnprivileged(const std::function<bool()>& body) {
  if (::geteuid() != 0) return body();
  pid_t pid = ::fork();
  // The group is changed first, because after setuid the process may no longer do so. The child
  // leaves with _exit so that it does not run the parent's exit handlers or flush its buffered
  // output again; status 2 means the switch of user failed.
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  // A failed fork or wait counts as false, so the calling test fails rather than passing without
  // having run the body.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class SweepTest : public ::testing::Test {
 protected:
  // Now is 24 hours and one second after kStamp: names with kStamp are expired under 24 hours.
  void SweepDir(const std::string& dir, double interval = 24) {
    // A temporary Sweeper does one full run on the calling thread, so messages_ is complete when
    // this returns.
    Sweeper(dir, interval, EnvAt(UnixAt(kStamp + 24 * 3600 + 1), &messages_)).Sweep();
  }
  std::string Expired(const std::string& prefix = "app") const {
    return prefix + "-" + std::to_string(kStamp) + "_1.log";
  }
  std::string Fresh(const std::string& prefix = "app") const {
    // Two seconds later than kStamp makes the age 24 hours less one second, just inside the
    // interval.
    return prefix + "-" + std::to_string(kStamp + 2) + "_1.log";
  }

  TempTree tree_;
  Messages messages_;
};

TEST_F(SweepTest, DeletesExpiredFilesAtEveryDepthAndKeepsTheRest) {
  // Listed in the order the walk meets them: "app-..." sorts before "sub", and "b-..." before
  // "deeper".
  const std::vector<std::string> expired = {"logs/" + Expired(), "logs/sub/" + Expired("b"),
                                            "logs/sub/deeper/" + Expired("c")};
  // These stay for different reasons: too young, no underscore, no digits, three underscore
  // pieces, and a place outside the swept directory.
  const std::vector<std::string> kept = {"logs/" + Fresh(),    "logs/app.log",
                                         "logs/app-abc_1.log", "logs/sub/" + Fresh("b"),
                                         "logs/app-1_2_3.log", "other/" + Expired()};
  for (const auto& f : expired) tree_.Write(f);
  for (const auto& f : kept) tree_.Write(f);

  SweepDir(tree_.Path("logs"));

  for (const auto& f : expired) EXPECT_FALSE(tree_.Exists(f)) << f;
  for (const auto& f : kept) EXPECT_TRUE(tree_.Exists(f)) << f;
  // The directory has lost its only file but is itself not removed.
  EXPECT_TRUE(tree_.Exists("logs/sub/deeper"));
  // Reported in walk order: entries of each directory sorted by name.
  EXPECT_EQ(messages_.Get(), (std::vector<std::string>{
                                 tree_.Path("logs/") + Expired() + " removed",
                                 tree_.Path("logs/sub/") + Expired("b") + " removed",
                                 tree_.Path("logs/sub/deeper/") + Expired("c") + " removed",
                             }));
}

TEST_F(SweepTest, NeverDeletesDirectoriesEvenWithExpiredNames) {
  // Both directories bear names that would be deleted as files. One has a fresh file inside and
  // the other is empty, so neither case can rely on the other.
  tree_.MkDir("logs/" + Expired("dir"));
  tree_.Write("logs/" + Expired("dir") + "/" + Fresh());
  tree_.MkDir("logs/" + Expired("empty"));
  SweepDir(tree_.Path("logs"));
  EXPECT_TRUE(tree_.Exists("logs/" + Expired("dir") + "/" + Fresh()));
  EXPECT_TRUE(tree_.Exists("logs/" + Expired("empty")));
  EXPECT_TRUE(messages_.Get().empty());
}

TEST_F(SweepTest, SymbolicLinksAreNeverFollowed) {
  // Targets outside the swept directory that would be expired if reached through a link.
  tree_.Write("outside/" + Expired("target"));
  tree_.Write("outside/dir/" + Expired("inner"));
  tree_.MkDir("logs");
  // This name has no timestamp, so the link stays, and the expired file behind it shows whether
  // the walk went through.
  tree_.Symlink(tree_.Path("outside/dir"), "logs/dirlink");  // to a directory
  tree_.Symlink(tree_.Path("outside/dir"), "logs/" + Expired("expired-dirlink"));
  tree_.Symlink(tree_.Path("outside/" + Expired("target")), "logs/" + Expired("filelink"));
  tree_.Symlink(tree_.Path("outside/" + Expired("target")), "logs/" + Fresh("freshlink"));

  SweepDir(tree_.Path("logs"));

  // Expired links are removed as links; what they point to stays.
  EXPECT_FALSE(tree_.Exists("logs/" + Expired("filelink")));
  EXPECT_FALSE(tree_.Exists("logs/" + Expired("expired-dirlink")));
  EXPECT_TRUE(tree_.Exists("logs/" + Fresh("freshlink")));
  EXPECT_TRUE(tree_.Exists("logs/dirlink"));
  EXPECT_TRUE(tree_.Exists("outside/" + Expired("target")));
  // Still there although two links led to its directory, one kept and one deleted.
  EXPECT_TRUE(tree_.Exists("outside/dir/" + Expired("inner")));
}

TEST_F(SweepTest, ALinkedRootIsNotDescended) {
  tree_.Write("real/" + Expired());
  tree_.Symlink(tree_.Path("real"), "linked");
  // lstat reports the link itself, not the directory, so the root is judged as a file; "linked"
  // holds no timestamp and stays.
  SweepDir(tree_.Path("linked"));
  EXPECT_TRUE(tree_.Exists("real/" + Expired()));
  EXPECT_TRUE(tree_.Exists("linked"));
}

TEST_F(SweepTest, MissingOrEmptyRootSweepsNothingSilently) {
  SweepDir(tree_.Path("does-not-exist"));
  // An empty path, which DirectoryOf yields for a pattern such as "app.log", fails in lstat and
  // ends the sweep there.
  SweepDir("");
  EXPECT_TRUE(messages_.Get().empty());
}

TEST_F(SweepTest, UnreadableSubdirectoryIsSkippedAndTheWalkGoesOn) {
  tree_.Write("logs/a/" + Expired());
  tree_.Write("logs/b/" + Expired());
  // The unprivileged user must be able to pass through the root to reach the directories below it.
  ASSERT_EQ(::chmod(tree_.root().c_str(), 0755), 0);
  // With no permissions the directory cannot be opened, so its listing comes back empty and no
  // message is written.
  ASSERT_EQ(::chmod(tree_.Path("logs/a").c_str(), 0), 0);
  ASSERT_EQ(::chmod(tree_.Path("logs/b").c_str(), 0777), 0);
  // As root the body runs in a forked child, whose messages do not reach this process, so they are
  // compared inside the body. The files are shared by both and can be checked afterwards.
  EXPECT_TRUE(RunUnprivileged([&] {
    SweepDir(tree_.Path("logs"));
    return messages_.Get() ==
           std::vector<std::string>{tree_.Path("logs/b/") + Expired() + " removed"};
  }));
  ::chmod(tree_.Path("logs/a").c_str(), 0755);
  EXPECT_TRUE(tree_.Exists("logs/a/" + Expired()));
  EXPECT_FALSE(tree_.Exists("logs/b/" + Expired()));
}

TEST_F(SweepTest, AFailedDeletionIsReportedAndTheWalkGoesOn) {
  tree_.Write("logs/a/" + Expired());
  tree_.Write("logs/b/" + Expired());
  ASSERT_EQ(::chmod(tree_.root().c_str(), 0755), 0);
  // Deleting a file needs write permission on its directory, not on the file, so the walk gets as
  // far as unlink and fails there.
  ASSERT_EQ(::chmod(tree_.Path("logs/a").c_str(), 0555), 0);  // readable, but no unlink
  ASSERT_EQ(::chmod(tree_.Path("logs/b").c_str(), 0777), 0);
  std::string path = tree_.Path("logs/a/") + Expired();
  EXPECT_TRUE(RunUnprivileged([&] {
    SweepDir(tree_.Path("logs"));
    // The failure comes first because "a" sorts before "b"; the second line shows that the walk
    // went on after it.
    return messages_.Get() == std::vector<std::string>{
                                  path + " removing failed: remove " + path + ": Permission denied",
                                  tree_.Path("logs/b/") + Expired() + " removed",
                              };
  }));
  ::chmod(tree_.Path("logs/a").c_str(), 0755);
  EXPECT_TRUE(tree_.Exists("logs/a/" + Expired()));
  EXPECT_FALSE(tree_.Exists("logs/b/" + Expired()));
}

TEST_F(SweepTest, StopsBetweenEntriesWhenAsked) {
  tree_.Write("logs/" + Expired("a"));
  tree_.Write("logs/" + Expired("b"));
  std::stop_source stop;
  // Requested before the sweep begins, so Visit returns at its first check and neither file is
  // judged.
  stop.request_stop();
  Sweeper(tree_.Path("logs"), 24, EnvAt(UnixAt(kStamp + 24 * 3600 + 1), &messages_))
      .Sweep(stop.get_token());
  EXPECT_TRUE(tree_.Exists("logs/" + Expired("a")));
  EXPECT_TRUE(tree_.Exists("logs/" + Expired("b")));
}

}  // namespace
}  // namespace vornhttp::sweeper
