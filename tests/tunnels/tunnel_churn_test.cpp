// A tunnel of a COM port slot and a client slot is stopped, edited and restarted over and over while
// bytes flow, as "Конфигурировать" then "Применить" does: the old workers are only asked to end and may
// still be delivering while the slot list changes. Run under ThreadSanitizer and AddressSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/live_workers.h"
#include "core/trafficMonU.h"
#include "serial/ComPortThread.h"
#include "serial/scripted_port.h"
#include "session/relay_session.h"
#include "support/test_support.h"

namespace orv {
namespace {

RelaySettings UnreachableRelay(double timeScale = 1) {
  RelaySettings settings;
  settings.defaultServername = "127.0.0.1:1";  // nothing listens: the session keeps reconnecting
  settings.Timings = settings.Timings.Scaled(timeScale);
  return settings;
}

TEST(TunnelChurn, SlotsAndWorkersChangeWhileBytesFlow) {
  LogEnabled = true;  // the event log walks the slot list too
  std::vector<PHubInfo> hubs;
  const PHubInfo hub = NewHub(hubs, 1);
  const PConnectionInfo com = NewConnection(stComPort, hub, 10);
  com->PortName.Set("CNCB0");
  AppendSlot(*hub, com);
  auto portState = std::make_shared<test::ScriptedPortState>();
  const SerialPortFactory port = [portState] { return std::make_unique<test::ScriptedPort>(portState); };
  const ComPortTimings timing{5, 1, 1 << 16};

  std::atomic<bool> done{false};
  std::thread program([&] {  // what the user's program writes, as the port's watcher hands it on
    while (!done) DeliverBytes(*com, "0123456789");
  });

  PConnectionInfo client;
  for (int round = 0; round < 30; ++round) {
    // Apply: a fresh client slot replaces the old one, and work starts.
    if (client) RemoveSlot(*hub, client.get());
    client = NewConnection(stTCPClient, hub, 20 + round);
    AppendSlot(*hub, client);
    auto serial = TComPortThread::Create(com, port, timing);
    auto session = TOrvalisThread::Create(false, client, "key", UnreachableRelay(0.01));
    DeliverBytes(*client, "from the relay");
    TakePendingLogText();
    // Configure: both are asked to end and nobody waits.
    serial->Terminate();
    session->Terminate();
  }
  done = true;
  program.join();

  EXPECT_TRUE(EndAllWorkers(std::chrono::seconds(20)));
  EXPECT_EQ(LiveWorkerCount(), 0u);
  LogEnabled = false;
  TakePendingLogText();
}

// At exit the program asks every worker to end and waits for all of them, within its time limit.
TEST(TunnelChurn, ProgramExitEndsEveryWorker) {
  std::vector<PHubInfo> hubs;
  const PHubInfo hub = NewHub(hubs, 1);
  std::vector<std::shared_ptr<TComPortThread>> serials;
  std::vector<std::shared_ptr<TOrvalisThread>> sessions;
  for (int i = 0; i < 3; ++i) {
    const PConnectionInfo com = NewConnection(stComPort, hub, 10);
    const PConnectionInfo client = NewConnection(stTCPClient, hub, 20);
    AppendSlot(*hub, com);
    AppendSlot(*hub, client);
    auto portState = std::make_shared<test::ScriptedPortState>();
    portState->openFailures = 1000000;  // waits between open attempts
    serials.push_back(TComPortThread::Create(
        com, [portState] { return std::make_unique<test::ScriptedPort>(portState); }, ComPortTimings{}));
    sessions.push_back(TOrvalisThread::Create(false, client, "key", UnreachableRelay()));
  }
  ASSERT_TRUE(test::WaitUntil([] { return LiveWorkerCount() == 6; }));
  EXPECT_TRUE(EndAllWorkers(kWorkerExitWait * 5));  // the margin is for the sanitizers
  EXPECT_EQ(LiveWorkerCount(), 0u);
  for (const auto& s : sessions) EXPECT_TRUE(s->Finished());
  for (const auto& s : serials) EXPECT_TRUE(s->WaitForEnd(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace orv
