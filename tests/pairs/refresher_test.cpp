// The background refresher, handing its inventory to a fake main loop.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "pair_fakes.h"
#include "pairs/ports_refresher.h"
#include "support/test_support.h"

namespace orv {
namespace {

using test::BusDevice;
using test::PortDevice;

// The main thread's queue: workers hand work in and wait; the test's thread runs it.
class FakeMainLoop : public MainThreadInvoker {
 public:
  // Called on a refresher's thread. If the loop is already closed it refuses at once. Otherwise it
  // queues a pointer to `work` and blocks until the test's thread has run it or Close is called.
  // It returns true only when the work actually ran. The pointer is only good while this call is
  // still blocked.
  bool RunAndWait(const std::function<void()>& work) override {
    std::unique_lock lock(mutex_);
    if (closed_) return false;
    auto item = std::make_shared<Item>(Item{&work, false});
    queue_.push_back(item);
    changed_.notify_all();
    // The predicate covers both ways out: RunPending marking this item done, and Close. A closed
    // loop therefore never leaves a worker blocked here.
    changed_.wait(lock, [&] { return item->done || closed_; });
    return item->done;
  }

  // Runs what is queued, on the calling thread; returns how many ran.
  int RunPending() {
    int ran = 0;
    for (;;) {
      std::shared_ptr<Item> item;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return ran;
        item = queue_.front();
        queue_.pop_front();
      }
      (*item->work)();
      ++ran;
      std::lock_guard lock(mutex_);
      item->done = true;
      changed_.notify_all();
    }
  }

  // Drops queued items without running them and wakes every waiter, so each pending RunAndWait
  // returns false. Later calls are refused because `closed_` stays set.
  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
    changed_.notify_all();
  }

 private:
  // Shared between the queue and the waiting worker, so `done` can still be read after the item
  // has left the queue. `done` only changes under `mutex_`.
  struct Item {
    const std::function<void()>* work;
    bool done;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<Item>> queue_;
  bool closed_ = false;
};

class RefresherTest : public ::testing::Test {
 protected:
  RefresherTest()
      : devices({BusDevice(0), PortDevice("CNCA0", "COM3"), PortDevice("CNCB0", "-"), BusDevice(1),
                 PortDevice("CNCA1", "COM4")}),
        services{&devices, nullptr, nullptr, nullptr, {}} {}

  // The loop is closed first so that any refresher still blocked in RunAndWait is let go. Only
  // then can the global Running count fall to zero, and no refresher thread outlives the fakes it
  // uses.
  ~RefresherTest() override {
    loop.Close();
    EXPECT_TRUE(test::WaitUntil([] { return TThreadPortsRefresher::Running() == 0; }));
  }

  // Runs the main loop until `done` holds.
  bool PumpUntil(const std::function<bool()>& done) {
    // Each poll drains the queue on this thread before checking `done`. Callbacks handed over by
    // refreshers therefore run on the test's thread.
    return test::WaitUntil([&] {
      loop.RunPending();
      return done();
    });
  }

  test::FakeDeviceSource devices;
  PairServices services;
  FakeMainLoop loop;
};

// The source's hook records whether enumeration ran off the test thread, and the callback records
// whether delivery ran on it. Bus devices 0 and 1 give the B names CNCB0 and CNCB1, and the A
// sides give COM3 and COM4.
TEST_F(RefresherTest, ScansInItsOwnThreadAndDeliversOnTheMainThread) {
  const std::thread::id mainThread = std::this_thread::get_id();
  std::atomic<bool> scannedElsewhere{false};
  devices.onEnumDevice = [&](uint32_t) { scannedElsewhere = std::this_thread::get_id() != mainThread; };
  std::vector<std::string> names;
  bool onMainThread = false;
  int calls = 0;

  TThreadPortsRefresher::Create(services, loop, [&](TC0cPortsHandler& pairs) {
    ++calls;
    onMainThread = std::this_thread::get_id() == mainThread;
    for (const auto& pair : pairs.pairList()) names.push_back(pair->ComHuman + "/" + pair->ComHidden);
  });

  ASSERT_TRUE(PumpUntil([&] { return TThreadPortsRefresher::Running() == 0; }));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(onMainThread);
  EXPECT_TRUE(scannedElsewhere.load());
  EXPECT_EQ(names, (std::vector<std::string>{"COM3/CNCB0", "COM4/CNCB1"}));
  EXPECT_EQ(devices.functionsHeld.load(), 0);
  EXPECT_EQ(devices.setsOpen.load(), 0);
}

TEST_F(RefresherTest, AnEmptyCallbackScansAndDiscardsTheResult) {
  // With no callback the refresher still scans exactly once, which `setsBuilt` counts.
  TThreadPortsRefresher::Create(services, loop, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return TThreadPortsRefresher::Running() == 0; }));
  EXPECT_EQ(devices.setsBuilt.load(), 1);
}

TEST_F(RefresherTest, AScanErrorEndsTheThreadWithoutACallback) {
  // The location "CNCAx" has letters where the number belongs, so the scan fails. The thread ends
  // with no callback and with the device functions released.
  devices.AddDevices({PortDevice("CNCAx", "COM9")});
  int calls = 0;
  TThreadPortsRefresher::Create(services, loop, [&](TC0cPortsHandler&) { ++calls; });
  ASSERT_TRUE(PumpUntil([&] { return TThreadPortsRefresher::Running() == 0; }));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(devices.functionsHeld.load(), 0);
}

TEST_F(RefresherTest, AMainThreadThatTakesNoMoreWorkLetsTheRefresherEnd) {
  // Once closed, the loop refuses every hand-over. This test waits without pumping because nothing
  // will ever be queued.
  loop.Close();
  int calls = 0;
  TThreadPortsRefresher::Create(services, loop, [&](TC0cPortsHandler&) { ++calls; });
  ASSERT_TRUE(test::WaitUntil([] { return TThreadPortsRefresher::Running() == 0; }));
  EXPECT_EQ(calls, 0);
}

TEST_F(RefresherTest, SeveralRefreshersAtOnceEachDeliverACompleteSnapshot) {
  // Four refreshers scan one shared source at once. Each must still see both pairs, and
  // `useWithoutFunctions` must stay zero throughout.
  constexpr int kRefreshers = 4;
  std::vector<size_t> sizes;
  for (int i = 0; i < kRefreshers; ++i)
    TThreadPortsRefresher::Create(services, loop,
                                  [&](TC0cPortsHandler& pairs) { sizes.push_back(pairs.pairList().size()); });

  ASSERT_TRUE(PumpUntil([&] { return TThreadPortsRefresher::Running() == 0; }));
  EXPECT_EQ(sizes, std::vector<size_t>(kRefreshers, 2u));
  EXPECT_EQ(devices.useWithoutFunctions.load(), 0);
  EXPECT_EQ(devices.functionsHeld.load(), 0);
  EXPECT_EQ(devices.setsOpen.load(), 0);
}

}  // namespace
}  // namespace orv
