#include "platform/file_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

namespace platform {
namespace {

// Counts the calls of one watch and lets a test wait for the next.
struct Calls {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  std::function<void()> Fn() {
    return [this] {
      std::lock_guard lock(mu);
      ++n;
      cv.notify_all();
    };
  }
  bool WaitAbove(int seen) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return n > seen; });
  }
  int Get() {
    std::lock_guard lock(mu);
    return n;
  }
};

class FileWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/file_watch_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/app.log";
    std::ofstream(path_) << "one\n";
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    std::filesystem::remove_all(dir_);
  }
  void Append(const std::string& path, const char* text) {
    std::ofstream(path, std::ios::app) << text;
  }

  std::string dir_, path_;
  int fd_ = -1;
};

// Writes, a rename and a removal of the open file are each reported, also after the rename.
TEST_F(FileWatcherTest, ReportsChangesOfTheOpenFileWhereverItIs) {
  FileWatcher watcher;
  Calls calls;
  auto id = watcher.Watch(fd_, calls.Fn());
  ASSERT_TRUE(id.ok()) << id.status().message();

  int seen = calls.Get();
  Append(path_, "two\n");
  ASSERT_TRUE(calls.WaitAbove(seen));

  seen = calls.Get();
  std::filesystem::rename(path_, path_ + ".1");
  ASSERT_TRUE(calls.WaitAbove(seen));

  // A new file at the old path is not the watched one; the renamed file still is.
  std::ofstream(path_) << "new\n";
  seen = calls.Get();
  Append(path_ + ".1", "three\n");
  ASSERT_TRUE(calls.WaitAbove(seen));

  seen = calls.Get();
  ASSERT_EQ(::unlink((path_ + ".1").c_str()), 0);
  ASSERT_TRUE(calls.WaitAbove(seen));
  watcher.Unwatch(*id);
}

// Watches of one file are independent; after Unwatch a watch is never called again.
TEST_F(FileWatcherTest, UnwatchStopsOnlyThatWatch) {
  FileWatcher watcher;
  Calls a, b;
  auto ida = watcher.Watch(fd_, a.Fn());
  auto idb = watcher.Watch(fd_, b.Fn());
  ASSERT_TRUE(ida.ok() && idb.ok());
  int seen_a = a.Get(), seen_b = b.Get();
  Append(path_, "two\n");
  ASSERT_TRUE(a.WaitAbove(seen_a));
  ASSERT_TRUE(b.WaitAbove(seen_b));

  watcher.Unwatch(*ida);
  watcher.Unwatch(*ida);  // unknown by now: ignored
  seen_a = a.Get();
  seen_b = b.Get();
  Append(path_, "three\n");
  // The change reached b, so it has been dispatched: a, unwatched, was left out.
  ASSERT_TRUE(b.WaitAbove(seen_b));
  EXPECT_EQ(a.Get(), seen_a);
  watcher.Unwatch(*idb);
}

TEST_F(FileWatcherTest, BadDescriptorFails) {
  FileWatcher watcher;
  EXPECT_FALSE(watcher.Watch(-1, [] {}).ok());
}

}  // namespace
}  // namespace platform
