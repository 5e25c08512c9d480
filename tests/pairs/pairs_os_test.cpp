// The pair tools' real operating-system side: starting and waiting with the caller's loop kept alive,
// temporary names, the registry lookup and a scan of the real device list.
#include <gtest/gtest.h>

#include "support/test_support.h"

#include <atomic>
#include <random>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "os_test_support.h"
#include "pair_fakes.h"
#include "pairs/c0c.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

class PairsOsTest : public ::testing::Test {
 protected:
  PairsOsTest() : helperFolder(root.path() / "helper dir"), services(PlatformPairServices()) {
    fs::create_directories(helperFolder);
    helper = helperFolder / kSetupUtilityFile;
    fs::copy_file(test::BuildPath(ORV_FAKE_SETUPC), helper);
    services.processMessages = [this] { ++dispatches; };
  }

  std::string Calls() { return test::ReadFile(helperFolder / "calls.txt"); }

  test::TempDir root{"orv pairs os"};
  fs::path helperFolder;
  fs::path helper;
  PairServices services;
  int dispatches = 0;
};

TEST_F(PairsOsTest, StartsAProgramWithBlanksInItsPathAndWaitsForItsEnd) {
  const fs::path output = root.path() / "out dir" / "~1A2B.TMP";
  runElevatedAndWait(services, nullptr, helper, "remove 7");
  runElevatedAndWait(services, nullptr, helper, "1 \"" + PathUtf8(output) + "\"");
  // Each run has finished writing before the wait returned.
  EXPECT_EQ(Calls(), "remove|7\n1|" + PathUtf8(output) + "\n");
}

TEST_F(PairsOsTest, AProgramThatCannotStartRaisesTheSystemsError) {
  try {
    runElevatedAndWait(services, nullptr, helperFolder / "missing program.exe", "");
    FAIL() << "no error";
  } catch (const EOSError& error) {
    EXPECT_EQ(error.Code(), 2u);  // file not found, on both systems
    EXPECT_STRNE(error.what(), "");
  }
}

// The started program blocks until the caller's loop has run, so the wait can only end if it keeps
// that loop alive.
TEST_F(PairsOsTest, TheWaitKeepsTheCallersLoopAlive) {
  std::atomic<bool> released{false};
#ifdef _WIN32
  const std::string eventName = "orv-pairs-test-" + std::to_string(std::random_device()());
  const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, eventName.c_str());
  ASSERT_NE(event, nullptr);
  services.processMessages = [&] {
    ++dispatches;
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    }
    SetEvent(event);
    released = true;
  };
  // Input keeps arriving for the waiting thread until its loop has run once.
  const DWORD waitingThread = GetCurrentThreadId();
  MSG message;
  PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);  // gives this thread its message queue
  std::thread poster([&] {
    test::WaitUntil(
        [&] {
          PostThreadMessageW(waitingThread, WM_USER, 0, 0);
          return released.load();
        },
        std::chrono::seconds(60));
  });
  runElevatedAndWait(services, nullptr, helper, "wait-event " + eventName);
  poster.join();
  CloseHandle(event);
#else
  const fs::path fifo = root.path() / "wake fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  services.processMessages = [&] {
    ++dispatches;
    // Succeeds once the program waits on the other end; opening it lets the program go on.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
      ::close(fd);
      released = true;
    }
  };
  runElevatedAndWait(services, nullptr, helper, "wait-fifo \"" + PathUtf8(fifo) + "\"");
#endif
  EXPECT_TRUE(released.load());
  EXPECT_GE(dispatches, 1);
}

TEST_F(PairsOsTest, TempFileNamesAreFreeAndNotCreated) {
  const fs::path first = makeTempFileName(services);
  EXPECT_EQ(first.parent_path(), (services.files->TempFolder() / "x").parent_path());
  EXPECT_EQ(PathUtf8(first.filename()).substr(0, 1), "~");
  EXPECT_FALSE(fs::exists(first));

  test::WriteFile(first, "taken");
  const fs::path second = makeTempFileName(services);
  fs::remove(first);
  EXPECT_NE(second, first);
  EXPECT_FALSE(fs::exists(second));
}

TEST_F(PairsOsTest, TheRegistryLookupFindsTheRecordedFolder) {
  const fs::path folder = root.path() / "com0com dir";
  fs::create_directories(folder);
  test::ScopedCom0comRecord record(folder, root.path() / "data home");
  EXPECT_EQ(com0comInstallDir(services), folder);
}

TEST_F(PairsOsTest, UninstallPairRunsTheUtilityFromTheRecordedFolder) {
  test::ScopedCom0comRecord record(helperFolder, root.path() / "data home");
  TC0cPortsHandler::UninstallPair(services, 12);
  EXPECT_EQ(Calls(), "remove|12\n");
}

#ifdef _WIN32
TEST_F(PairsOsTest, AScanOfTheRealDeviceListFindsNoCom0comPairs) {
  TC0cPortsHandler handler(services);
  EXPECT_TRUE(handler.pairList().empty());
  EXPECT_EQ(handler.findPairByPairId(0), nullptr);
}
#endif

}  // namespace
}  // namespace orv
