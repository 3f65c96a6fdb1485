/*
 * Runs the input against a real pipe put in place of descriptor 0, and collects its events in an
 * outlet the test can inspect. The fixture installs the pipe before each test and restores the old
 * descriptor afterwards. Whether the write end is open decides what the harvester sees: while it
 * is open a read waits for data, and once it is closed the read reaches the end.
 */
#include "kestrup/input/stdinput/input.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "libtorva/cfg/config.h"

namespace kestrup::input::stdinput {
namespace {

constexpr auto kWait = std::chrono::seconds(10);

class RecordingOutlet final : public channel::Outleter {
 public:
  platform::Status Close() override {
    // The stop source doubles as the closed flag. Requesting a stop twice is harmless, which
    // matters because the input can close its outlet more than once.
    done_.request_stop();
    return platform::Status::OK();
  }
  std::stop_token Done() const override { return done_.get_token(); }
  bool OnEvent(torva::Event event) override {
    std::lock_guard lock(mu_);
    // Events that arrive after Close are refused and not stored, so Count covers only what was
    // delivered in time.
    if (done_.stop_requested()) return false;
    events_.push_back(std::move(event));
    return true;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  bool closed() const { return done_.stop_requested(); }

 private:
  std::stop_source done_;
  std::mutex mu_;
  std::vector<torva::Event> events_;
};

class OneOutlet final : public channel::Connector {
 public:
  explicit OneOutlet(std::shared_ptr<RecordingOutlet> out) : out_(std::move(out)) {}
  platform::Result<std::shared_ptr<channel::Outleter>> Connect(const torva::cfg::Config&) override {
    // Hands out the same outlet on each connection, so the fixture's out_ sees what the input
    // publishes.
    return std::shared_ptr<channel::Outleter>(out_);
  }
  platform::Result<std::shared_ptr<channel::Outleter>> ConnectWith(
      const torva::cfg::Config& c, torva::publisher::ClientConfig) override {
    return Connect(c);
  }

 private:
  std::shared_ptr<RecordingOutlet> out_;
};

// Standard input replaced by a pipe the test writes.
class StdinInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    read_ = fds[0];
    write_ = fds[1];
    // Keeps the process's own standard input reachable, so that TearDown can put it back on
    // descriptor 0.
    saved_ = ::dup(0);
    ASSERT_EQ(::dup2(read_, 0), 0);
  }
  void TearDown() override {
    // The input goes first: its destructor stops the harvester, which may still be reading
    // descriptor 0, before that descriptor is switched back.
    input_.reset();
    CloseWrite();
    ::dup2(saved_, 0);
    ::close(saved_);
    ::close(read_);
  }
  platform::Result<std::unique_ptr<Input>> New(const std::string& yaml) {
    auto cfg = torva::cfg::NewConfigFrom(yaml);
    EXPECT_TRUE(cfg.ok()) << cfg.status().message();
    return Input::New(*cfg, std::make_shared<OneOutlet>(out_), Context{});
  }
  void CloseWrite() {
    if (write_ >= 0) ::close(write_);
    // Marks the end as closed, so that TearDown does not close the same number again after a test
    // has done so.
    write_ = -1;
  }

  int read_ = -1, write_ = -1, saved_ = -1;
  std::shared_ptr<RecordingOutlet> out_ = std::make_shared<RecordingOutlet>();
  std::unique_ptr<Input> input_;
};

TEST_F(StdinInputTest, WaitReturnsOnceThePipeIsReadToItsEnd) {
  auto in = New("type: stdin");
  ASSERT_TRUE(in.ok()) << in.status().message();
  input_ = std::move(*in);
  input_->Run();
  input_->Run();  // the runner's later calls change nothing
  std::string lines;
  for (int i = 0; i < 1000; ++i) lines += "line " + std::to_string(i) + "\n";
  // The text is 10 × 7 + 90 × 8 + 900 × 9 = 8890 bytes, below the default 64 KiB of a Linux pipe,
  // so one write takes it all even before anything is read.
  ASSERT_EQ(::write(write_, lines.data(), lines.size()), ssize_t(lines.size()));
  auto wait = std::async(std::launch::async, [&] { input_->Wait(); });
  // The write end is still open, so the reader has not met the end and Wait must still be blocked,
  // even if all lines were read.
  EXPECT_EQ(wait.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  CloseWrite();
  ASSERT_EQ(wait.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(out_->Count(), 1000u);
  EXPECT_TRUE(out_->closed());
}

TEST_F(StdinInputTest, StopEndsAnInputWaitingForInput) {
  auto in = New("type: stdin");
  ASSERT_TRUE(in.ok());
  input_ = std::move(*in);
  input_->Run();
  // Nothing is written and the write end stays open, so neither data nor an end of input can
  // finish the read; only Stop can.
  auto stop = std::async(std::launch::async, [&] { input_->Stop(); });
  ASSERT_EQ(stop.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(out_->closed());
}

TEST_F(StdinInputTest, BadHarvesterSettingsRefuseTheInput) {
  auto in = New("{type: stdin, encoding: nonsense}");
  ASSERT_FALSE(in.ok());
  EXPECT_EQ(in.status().message(),
            "Error initializing stdin harvester: unknown encoding('nonsense')");
  // The outlet was connected before the harvester was refused, so New has to close it on this
  // path.
  EXPECT_TRUE(out_->closed());
}

}  // namespace
}  // namespace kestrup::input::stdinput
