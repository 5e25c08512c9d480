#include "core/live_workers.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/test_support.h"

namespace orv {
namespace {

// A worker that ends when asked, and one that ignores the request: the wait ends either way, and tells.
TEST(LiveWorkersTest, ExitAsksEveryWorkerAndWaitsABoundedTime) {
  std::mutex mutex;
  std::condition_variable changed;
  bool asked = false, release = false;
  std::thread polite([&] {
    const LiveWorkerEntry entry([&] {
      std::lock_guard lock(mutex);
      asked = true;
      changed.notify_all();
    });
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return asked; });
  });
  std::thread stubborn([&] {
    const LiveWorkerEntry entry;  // cannot be stopped from outside
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return release; });
  });
  ASSERT_TRUE(test::WaitUntil([] { return LiveWorkerCount() == 2; }));

  EXPECT_FALSE(EndAllWorkers(std::chrono::milliseconds(50)));
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(asked);
  }
  polite.join();
  EXPECT_EQ(LiveWorkerCount(), 1u);
  {
    std::lock_guard lock(mutex);
    release = true;
    changed.notify_all();
  }
  EXPECT_TRUE(EndAllWorkers(std::chrono::seconds(20)));
  EXPECT_EQ(LiveWorkerCount(), 0u);
  stubborn.join();
}

}  // namespace
}  // namespace orv
