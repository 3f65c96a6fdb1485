#include "kestrup/harvester/step_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "libtorva/common/procs.h"

namespace kestrup::harvester {
namespace {

using std::chrono::milliseconds;

// Tasks run in the order they fall due, whatever the order of posting; a cancelled task never
// runs, and a task that has started can no longer be cancelled.
TEST(StepPoolTest, RunsByDueTimeAndCancels) {
  StepPool pool(1);
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> all;
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mu);
      order.push_back(n);
      if (order.size() == 4) all.set_value();
    };
  };
  pool.PostAfter(milliseconds(60), record(60));
  pool.PostAfter(milliseconds(20), record(20));
  StepPool::TaskId never = pool.PostAfter(milliseconds(30), record(-1));
  pool.PostAfter(milliseconds(40), record(40));
  pool.Post(record(0));
  EXPECT_TRUE(pool.Cancel(never));
  EXPECT_FALSE(pool.Cancel(never));
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{0, 20, 40, 60}));
  EXPECT_EQ(pool.Pending(), 0u);

  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  // The future by value: the task may still be leaving its wait when the test's promise is gone.
  StepPool::TaskId busy = pool.Post([&started, released] {
    started.set_value();
    released.wait();
  });
  started.get_future().wait();
  EXPECT_FALSE(pool.Cancel(busy));
  release.set_value();
}

// A worker waiting for a far task is woken for a nearer one, from outside the pool and from a
// task of its own.
TEST(StepPoolTest, NearerTaskShortensTheWait) {
  StepPool pool(1);
  std::promise<void> waiting, outside, inside;
  // The worker leaves this task to wait an hour for the next one.
  pool.Post([&] {
    pool.PostAfter(std::chrono::hours(1), [] {});
    waiting.set_value();
  });
  waiting.get_future().wait();
  pool.PostAfter(milliseconds(10), [&] {
    outside.set_value();
    pool.PostAfter(std::chrono::hours(2), [] {});
    pool.PostAfter(milliseconds(10), [&] { inside.set_value(); });
  });
  EXPECT_EQ(outside.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(inside.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// A task that blocks holds one thread; the others go on running tasks.
TEST(StepPoolTest, BlockedTaskDoesNotHoldTheOthers) {
  StepPool pool(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  pool.Post([released] { released.wait(); });
  std::atomic<int> ran{0};
  std::promise<void> done;
  for (int i = 0; i < 100; ++i) {
    pool.Post([&] {
      if (++ran == 100) done.set_value();
    });
  }
  EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  release.set_value();
}

// Destroying the pool drops what has not started and waits for what runs.
TEST(StepPoolTest, DestructionDropsPendingTasks) {
  std::atomic<bool> ran{false};
  {
    StepPool pool(1);
    pool.PostAfter(std::chrono::hours(1), [&] { ran = true; });
  }
  EXPECT_FALSE(ran.load());
}

// The process-wide pool runs as many tasks at once as max_procs allows, and no more.
TEST(StepPoolTest, SharedPoolIsSizedByMaxProcs) {
  torva::common::SetMaxProcs(3);
  StepPool& pool = StepPool::Shared();
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, peak = 0, done = 0;
  bool release = false;
  for (int i = 0; i < 6; ++i) {
    pool.Post([&] {
      std::unique_lock<std::mutex> l(mu);
      peak = std::max(peak, ++running);
      cv.notify_all();
      cv.wait(l, [&] { return release; });
      --running;
      ++done;
      cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> l(mu);
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return running == 3; }));
  // A fourth thread would start a waiting task within this time.
  cv.wait_for(l, std::chrono::milliseconds(300), [&] { return running > 3; });
  EXPECT_EQ(peak, 3);
  release = true;
  cv.notify_all();
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return done == 6; }));
  torva::common::SetMaxProcs(0);
}

}  // namespace
}  // namespace kestrup::harvester
