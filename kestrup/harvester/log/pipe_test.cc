/*
 * Drives the pipe source over real operating system pipes, first by itself and then under a whole
 * harvester whose standard input has been replaced. The fixture puts a pipe's read end at
 * descriptor 0, Start runs the harvester on a second thread, and PipeOutlet gathers the events for
 * the test to check. Closing the write end gives the reader its end of stream, so tests that
 * expect the harvester to finish by itself do that before they wait for it.
 */
#include "kestrup/harvester/log/pipe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrup/harvester/log/harvester.h"
#include "kestrup/harvester/log/log_file.h"
#include "kestrup/input/file/state.h"

namespace kestrup::harvester::log {
namespace {

constexpr auto kPipeWait = std::chrono::seconds(10);

// A pipe whose ends close with the test.
struct OsPipe {
  // -1 marks an end that is not open; if pipe() fails both stay that way and the destructor closes
  // nothing.
  int r = -1;
  int w = -1;
  OsPipe() {
    int fds[2];
    if (::pipe(fds) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~OsPipe() {
    CloseWrite();
    if (r >= 0) ::close(r);
  }
  void Write(const std::string& s) const {
    // The texts written here are far smaller than a pipe's buffer, so the write completes without
    // a reader. A failed ASSERT leaves this helper only, not the calling test.
    ASSERT_EQ(::write(w, s.data(), s.size()), ssize_t(s.size()));
  }
  void CloseWrite() {
    if (w >= 0) ::close(w);
    // Forgets the number, so that the destructor does not close it a second time after a test
    // closed the writer early; by then it could belong to another open file.
    w = -1;
  }
};

TEST(PipeTest, ReadsUntilTheWriterClosesAndCountsTheBytes) {
  OsPipe p;
  // Pipe leaves the descriptor open when it is destroyed, so OsPipe remains the one to close it.
  Pipe src(p.r, kStdinName);
  EXPECT_FALSE(src.Continuable());
  EXPECT_FALSE(src.HasState());
  EXPECT_FALSE(src.Removed());
  p.Write("abc\n");
  char buf[16];
  size_t n = 0;
  ASSERT_TRUE(src.Read(buf, &n).ok());
  EXPECT_EQ(std::string(buf, n), "abc\n");
  auto pos = src.Seek(0, torva::reader::Whence::kCurrent);
  ASSERT_TRUE(pos.ok());
  EXPECT_EQ(*pos, 4);
  // A pipe cannot go back: only the current position can be asked for.
  EXPECT_FALSE(src.Seek(0, torva::reader::Whence::kStart).ok());
  EXPECT_FALSE(src.Seek(1, torva::reader::Whence::kCurrent).ok());
  p.CloseWrite();
  EXPECT_TRUE(torva::reader::IsEndOfFile(src.Read(buf, &n)));
  EXPECT_EQ(n, 0u);
}

TEST(PipeTest, InterruptEndsAWaitingRead) {
  OsPipe p;  // the writer stays open: the read would wait for ever
  Pipe src(p.r, kStdinName);
  auto read = std::async(std::launch::async, [&] {
    char buf[16];
    size_t n = 0;
    return src.Read(buf, &n);
  });
  // The time-out shows that the read has not returned without data. Should its thread not have
  // reached Read yet, the test still holds, since the interrupt flag stays set and Read sees it on
  // entry.
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  src.Interrupt();
  ASSERT_EQ(read.wait_for(kPipeWait), std::future_status::ready);
  EXPECT_TRUE(IsError(read.get(), ErrClosed()));
}

TEST(PipeTest, ByteOrderMarkEncodingsFailOnAStreamThatCannotSeek) {
  OsPipe p;
  p.Write(
      "\xff\xfe"
      "a\0\n\0");
  Config config;
  config.type = "stdin";
  config.encoding = "utf-16le-bom";
  EXPECT_FALSE(OpenStdin(config, p.r).ok());
  config.encoding = "";
  // The failed attempt destroyed its Pipe but left the descriptor open, so the same one can be
  // opened again.
  EXPECT_TRUE(OpenStdin(config, p.r).ok());
}

// Records events; refuses them once closed.
class PipeOutlet final : public channel::Outleter {
 public:
  platform::Status Close() override {
    // The stop source doubles as the closed flag: Done hands out its token and OnEvent tests it.
    done_.request_stop();
    return platform::Status::OK();
  }
  std::stop_token Done() const override { return done_.get_token(); }
  bool OnEvent(torva::Event event) override {
    std::lock_guard lock(mu_);
    if (done_.stop_requested()) return false;
    events_.push_back(std::move(event));
    return true;
  }
  // Returns a copy made under the lock, because the harvester's thread may still be adding events
  // while a test looks.
  std::vector<torva::Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::stop_source done_;
  std::mutex mu_;
  std::vector<torva::Event> events_;
};

// A stdin harvester reading a pipe put in the place of the process's standard input.
class StdinHarvesterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps the real standard input under another number, so that TearDown can put it back.
    saved_stdin_ = ::dup(0);
    ASSERT_GE(saved_stdin_, 0);
    ASSERT_EQ(::dup2(pipe_.r, 0), 0);
  }
  void TearDown() override {
    // h_ is still null when Start failed before it had a harvester.
    if (h_) h_->Stop();
    ::dup2(saved_stdin_, 0);
    ::close(saved_stdin_);
  }

  void Start(const std::string& yaml) {
    auto cfg = torva::cfg::NewConfigFrom("type: stdin\n" + yaml);
    ASSERT_TRUE(cfg.ok()) << cfg.status().message();
    // The factory returns the fixture's own outlet, so that the test can inspect what the
    // harvester sent.
    auto h = Harvester::New(
        *cfg, nullptr, nullptr, [out = outlet_] { return out; }, input::file::State{});
    ASSERT_TRUE(h.ok()) << h.status().message();
    h_ = *h;
    ASSERT_TRUE(h_->Setup().ok());
    // The task holds its own reference, which keeps the harvester alive until Run returns.
    run_ = std::async(std::launch::async, [h = h_] { return h->Run(); });
  }

  OsPipe pipe_;
  int saved_stdin_ = -1;
  std::shared_ptr<PipeOutlet> outlet_ = std::make_shared<PipeOutlet>();
  std::shared_ptr<Harvester> h_;
  // Declared last and so destroyed first: the destructor of a future from std::async waits for its
  // task, so Run has returned before the other members go.
  std::future<platform::Status> run_;
};

TEST_F(StdinHarvesterTest, EachPipedLineIsAnEventAndTheEndOfThePipeEndsTheHarvester) {
  Start("");
  // The second line ends in "\r\n" to check that the carriage return is dropped from the message
  // as well.
  pipe_.Write("one\ntwo\r\nthree\n");
  pipe_.CloseWrite();
  ASSERT_EQ(run_.wait_for(kPipeWait), std::future_status::ready);
  auto events = outlet_->Events();
  ASSERT_EQ(events.size(), 3u);
  const char* want[] = {"one", "two", "three"};
  int64_t offset = 0;
  for (size_t i = 0; i < 3; ++i) {
    auto msg = events[i].fields.GetValue("message");
    ASSERT_TRUE(msg.ok());
    EXPECT_EQ(*(*msg)->AsString(), want[i]);
    // The state names no file: nothing of it may be taken for a registry entry.
    const input::file::State* s = input::file::StateOf(events[i].private_data);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->source.empty());
    EXPECT_EQ(s->fileinfo, nullptr);
    // Offsets must grow from line to line. The "\r" missing from the message still counts: 4 + 5 +
    // 6 = 15 bytes at the end.
    EXPECT_GT(s->offset, offset);
    offset = s->offset;
  }
  EXPECT_EQ(offset, 15);  // every byte of the three lines
}

TEST_F(StdinHarvesterTest, JsonLinesAreDecoded) {
  // With this option the decoded keys sit at the top of the event, where the test looks up "a".
  Start("json: {keys_under_root: true}\n");
  pipe_.Write("{\"a\": 1}\n{\"a\": 2}\n");
  pipe_.CloseWrite();
  ASSERT_EQ(run_.wait_for(kPipeWait), std::future_status::ready);
  auto events = outlet_->Events();
  ASSERT_EQ(events.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    auto a = events[i].fields.GetValue("a");
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(*(*a)->AsInt(), i + 1);
  }
}

TEST_F(StdinHarvesterTest, StopEndsAHarvesterWaitingForInput) {
  Start("");
  pipe_.Write("one\n");  // the writer stays open
  auto deadline = std::chrono::steady_clock::now() + kPipeWait;
  // Once the first line has come through, nothing is left in the pipe, so the harvester is waiting
  // for input or about to when Stop is called.
  while (outlet_->Events().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(outlet_->Events().size(), 1u);
  // Stop runs on a thread of its own, so that one that does not return fails the timed check
  // below.
  auto stop = std::async(std::launch::async, [h = h_] { h->Stop(); });
  ASSERT_EQ(stop.wait_for(kPipeWait), std::future_status::ready);
  ASSERT_EQ(run_.wait_for(kPipeWait), std::future_status::ready);
}

}  // namespace
}  // namespace kestrup::harvester::log
