/*
 * Tests the registry with harvesters that stay in Run until stopped or return at once, and the
 * forwarder with an outlet that can be closed. The fake's latch tells a test that Run has begun on
 * its thread, and its condition variable carries the stop request there.
 */
#include "kestrup/harvester/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

namespace kestrup::harvester {
namespace {

// Runs until stopped (or at once with `finish_by_itself`).
class FakeHarvester : public Harvester {
 public:
  FakeHarvester(uint8_t id, bool finish_by_itself, platform::Status result = {})
      : finish_(finish_by_itself), result_(std::move(result)) {
    // The registry keys its map by ID, so harvesters of one test need different numbers.
    id_[0] = id;
  }
  torva::UUID ID() const override { return id_; }
  platform::Status Run() override {
    started.count_down();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return finish_ || stopped_; });
    return result_;
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    // The flag remains set, so a Stop that comes before Run starts waiting is not lost.
    stopped_ = true;
    cv_.notify_all();
  }
  // Counts down from 1, so Run may be called only once per object.
  std::latch started{1};

 private:
  torva::UUID id_{};
  std::mutex mu_;
  std::condition_variable cv_;
  bool finish_;
  bool stopped_ = false;
  platform::Status result_;
};

TEST(HarvesterRegistryTest, StartStopAndRefuseAfterStop) {
  Registry reg;
  auto a = std::make_shared<FakeHarvester>(1, false);
  // Ends with an error, to show that a failed harvester is removed and counted down like any
  // other.
  auto b = std::make_shared<FakeHarvester>(2, false, platform::Status::Error("boom"));
  ASSERT_TRUE(reg.Start(a).ok());
  ASSERT_TRUE(reg.Start(b).ok());
  a->started.wait();
  b->started.wait();
  EXPECT_EQ(reg.Len(), 2);
  reg.Stop();  // returns only after both ended
  EXPECT_EQ(reg.Len(), 0);
  platform::Status st = reg.Start(std::make_shared<FakeHarvester>(3, true));
  EXPECT_EQ(st.message(), "registry already stopped");
}

TEST(HarvesterRegistryTest, FinishedHarvestersLeaveByThemselves) {
  Registry reg;
  for (uint8_t i = 0; i < 5; ++i)
    ASSERT_TRUE(reg.Start(std::make_shared<FakeHarvester>(i, true)).ok());
  // A harvester leaves the map before the running count drops, so the length is already 0 when
  // this returns.
  reg.WaitForCompletion();
  EXPECT_EQ(reg.Len(), 0);
}

class ClosableOutleter : public channel::Outleter {
 public:
  platform::Status Close() override {
    open = false;
    return {};
  }
  std::stop_token Done() const override { return {}; }
  bool OnEvent(torva::Event) override { return open; }
  // Atomic, so that Close may come from a thread other than the sender's.
  std::atomic<bool> open{true};
};

TEST(ForwarderTest, ReportsClosedOutlet) {
  auto out = std::make_shared<ClosableOutleter>();
  Forwarder f(out);
  EXPECT_TRUE(f.Send(torva::Event{}).ok());
  (void)out->Close();
  EXPECT_EQ(f.Send(torva::Event{}).message(), "input outlet closed");
}

}  // namespace
}  // namespace kestrup::harvester
