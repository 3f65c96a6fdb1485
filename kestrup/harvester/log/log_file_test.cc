#include "kestrup/harvester/log/log_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kestrup::harvester::log {
namespace {

using std::chrono::milliseconds;

// A source that reports the end of the data a set number of times before each chunk, and
// records the back-off the Log would use at every read.
class ScriptedSource final : public Source {
 public:
  struct Step {
    int eofs;           // ends of data before the chunk
    std::string chunk;  // then these bytes in one read
  };
  explicit ScriptedSource(std::vector<Step> steps) : steps_(std::move(steps)) {}
  Log* log = nullptr;
  std::vector<milliseconds> waits_seen;
  std::atomic<int> reads{0};
  int64_t size = 1 << 20;

  platform::Status Read(std::span<char> buf, size_t* n) override {
    waits_seen.push_back(std::chrono::duration_cast<milliseconds>(log->backoff()));
    reads.fetch_add(1);
    *n = 0;
    if (step_ >= steps_.size()) return torva::reader::EndOfFile();
    Step& s = steps_[step_];
    if (s.eofs > 0) {
      --s.eofs;
      return torva::reader::EndOfFile();
    }
    size_t k = std::min(buf.size(), s.chunk.size());
    std::copy_n(s.chunk.data(), k, buf.data());
    *n = k;
    ++step_;
    return platform::Status::OK();
  }
  platform::Result<int64_t> Seek(int64_t, torva::reader::Whence) override { return int64_t{0}; }
  void Close() override {}
  const std::string& Name() const override { return name_; }
  platform::Result<platform::FileInfo> Stat() const override {
    platform::FileInfo info;
    info.size = size;
    info.regular = true;
    return info;
  }
  bool Continuable() const override { return true; }
  bool HasState() const override { return true; }
  bool Removed() const override { return false; }

 private:
  std::vector<Step> steps_;
  size_t step_ = 0;
  std::string name_ = "scripted";
};

Config FastConfig() {
  Config c;
  c.close_removed = false;
  c.backoff = milliseconds(2);
  c.backoff_factor = 2;
  c.max_backoff = milliseconds(10);
  return c;
}

TEST(LogTest, BackoffGrowsToTheCapWaitsAndResetsAfterData) {
  Config config = FastConfig();
  ScriptedSource src({{5, "a"}, {2, "b"}});
  auto log = Log::New(&src, config);
  ASSERT_TRUE(log.ok());
  src.log = log->get();
  char buf[8];
  size_t n = 0;
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE((*log)->Read(buf, &n).ok());
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(buf[0], 'a');
  // Every end of data is followed by a full wait before the next attempt: 2+4+8+10+10 ms.
  EXPECT_GE(elapsed, milliseconds(34));
  ASSERT_TRUE((*log)->Read(buf, &n).ok());
  EXPECT_EQ(buf[0], 'b');
  // The wait each attempt would take next: it doubles after every fruitless attempt up to the
  // cap, and a read that finds data resets it.
  std::vector<milliseconds> want = {milliseconds(2),  milliseconds(4),  milliseconds(8),
                                    milliseconds(10), milliseconds(10), milliseconds(10),
                                    milliseconds(2),  milliseconds(4),  milliseconds(8)};
  EXPECT_EQ(src.waits_seen, want);
}

TEST(LogTest, EndConditions) {
  struct Case {
    const char* name;
    void (*configure)(Config&, ScriptedSource&);
    platform::Status want;
  };
  const Case cases[] = {
      {"close_eof", [](Config& c, ScriptedSource&) { c.close_eof = true; },
       torva::reader::EndOfFile()},
      {"truncated below the offset",
       [](Config& c, ScriptedSource& s) {
         c.close_inactive = std::chrono::hours(1);
         s.size = 0;  // smaller than the one byte read
       },
       ErrFileTruncate()},
      {"inactive", [](Config& c, ScriptedSource&) { c.close_inactive = milliseconds(0); },
       ErrInactive()},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config config = FastConfig();
    ScriptedSource src({{0, "x"}});
    tc.configure(config, src);
    auto log = Log::New(&src, config);
    ASSERT_TRUE(log.ok());
    src.log = log->get();
    char buf[4];
    size_t n = 0;
    ASSERT_TRUE((*log)->Read(buf, &n).ok());
    EXPECT_EQ((*log)->Read(buf, &n), tc.want);
    EXPECT_EQ(n, 0u);
  }
}

TEST(LogTest, CloseEndsAWaitingRead) {
  Config config = FastConfig();
  config.backoff = std::chrono::hours(1);
  config.max_backoff = std::chrono::hours(1);
  ScriptedSource src({});
  auto log = Log::New(&src, config);
  ASSERT_TRUE(log.ok());
  src.log = log->get();
  platform::Status got;
  std::thread reader([&] {
    char buf[4];
    size_t n = 0;
    got = (*log)->Read(buf, &n);
  });
  // The reader is waiting (or about to); Close must end it although the back-off is an hour.
  while (src.reads.load() == 0) std::this_thread::yield();
  (*log)->Close();
  reader.join();
  EXPECT_EQ(got, ErrClosed());
}

// A quiet regular file is looked at with one status query: when its size is where reading
// stands, the read is left out. A size that does not bound the data (0 on pseudo file systems)
// or that is larger still leads to a read.
TEST(LogTest, ReadIsLeftOutOnlyWhenTheStatusShowsNothingNew) {
  struct Case {
    const char* name;
    int64_t size;  // the status' size once "x" (1 byte) has been read
    bool read;     // whether the next look reads
  };
  const Case cases[] = {{"size at the offset", 1, false},
                        {"size reported as 0", 0, true},
                        {"size beyond the offset", 5, true}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config config = FastConfig();
    config.close_removed = true;  // the status is taken before every read
    config.close_inactive = std::chrono::hours(1);
    ScriptedSource src({{0, "x"}});
    auto log = Log::New(&src, config);
    ASSERT_TRUE(log.ok());
    src.log = log->get();
    (*log)->SetParking(true);
    char buf[4];
    size_t n = 0;
    ASSERT_TRUE((*log)->Read(buf, &n).ok());
    ASSERT_EQ(n, 1u);
    src.size = tc.size;
    const int reads_before = src.reads.load();
    platform::Status st = (*log)->Read(buf, &n);
    EXPECT_EQ(src.reads.load() - reads_before, tc.read ? 1 : 0);
    // Size 0 below the offset reads as a truncation; otherwise the reader parks.
    EXPECT_EQ(st, tc.size == 0 ? ErrFileTruncate() : ErrWouldWait());
    EXPECT_EQ(n, 0u);
  }
}

}  // namespace
}  // namespace kestrup::harvester::log
