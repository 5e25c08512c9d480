// Tunnels at work against fakes: checks, modes, the order of start, key application, save and load,
// deletion, the interfering-tunnel question and the notification router.
#include "tunnels/tunnel_manager.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/text_compare.h"
#include "core/trafficMonU.h"
#ifndef _WIN32
#include "platform/posix/atomic_file.h"
#endif
#include "pairs/pair_fakes.h"
#include "support/test_support.h"
#include "support/tunnel_fakes.h"

namespace orv {
namespace {

// Expected error when a tunnel's hub holds fewer than two slots: it comes up for a lone client
// slot, and also at the start after an unconfirmed key, where the COM port slot was never created.
constexpr const char* kTwoEndpoints = "В \"хабе\" должно быть сконфигурировано как минимум 2 ендпоинта.";

// Each test gets its own fakes, temporary folder and settings file in parts, plus a manager built
// from them; the tests drive the manager through its panel handlers and then inspect the fakes.
class TunnelsAtWork : public testing::Test {
 protected:
  TunnelsAtWork() {
    // Notifications posted by panels and workers land in parts.router, where they wait until a
    // test calls Dispatch; nothing is handled on its own.
    SetNotificationSink(&parts.router);
    // Puts a regular file named not-a-folder into the test folder, where its own text says a
    // folder would be expected.
    std::ofstream(parts.folder.path() / "not-a-folder") << "a file where a folder would be";
  }
  ~TunnelsAtWork() override {
    // The manager is destroyed while the sink still points at parts.router, so anything it posts
    // during teardown still has a target; the sink is cleared only afterwards.
    manager.reset();
    SetNotificationSink(nullptr);
  }
  void NewManager() {
    // The old manager goes first, so two managers never share the same fakes and settings file;
    // the new one is like a fresh program start that must load again.
    manager.reset();
    manager = std::make_unique<TunnelManager>(parts.Services());
  }
  // A tunnel whose key was applied: a client slot and a COM port slot on a new pair.
  TunnelPanel& AppliedTunnel(const std::string& key) {
    // Interface id 1 is the answer that gives the tunnel a COM port slot, as the
    // KeyApplicationOutcomes cases show. The service is asked with the trimmed key, so trimming
    // makes a key typed with blanks still match.
    parts.keys.Accept(std::string(TrimBlanks(key)), 1);
    TunnelPanel& tunnel = manager->AddTunnel();
    SlotPanel& client = *tunnel.ClientSlot();
    client.edtTunnelKey.Type(key);
    // With a sender the application also saves the tunnel (see the check at the end of
    // KeyApplicationOutcomes), so every applied tunnel is in the settings file.
    client.btnApplyTunnelKeyClick(true);
    return tunnel;
  }
  // Opens the file anew on each call, so a read sees only what the manager has committed.
  std::unique_ptr<IniFile> Settings() { return OpenIniFile(parts.settingsFile); }
  std::string Stored(const std::string& key) { return Settings()->ReadString("Connections", key, "<none>"); }

  test::TunnelFixtureParts parts;
  // Declared after parts, so it is built from already constructed fakes.
  std::unique_ptr<TunnelManager> manager = std::make_unique<TunnelManager>(parts.Services());
};

// --- Checks ----------------------------------------------------------------------------------------

TEST_F(TunnelsAtWork, ChecksStopAtTheFirstFailingSlotNewestFirst) {
  struct Case {
    const char* name;
    bool withComPort;
    bool pairKnown;
    std::string key;
    std::string error;
  };
  // NoPairEmptyKey has both a blank key and an empty COM port slot, yet only the COM port error
  // shows: the newest slot is checked first and checking stops there.
  const Case cases[] = {
      {"OnlyClient", false, false, "KEY", kTwoEndpoints},
      {"NoPairEmptyKey", true, false, "  ", "Не создан локальный COM-порт"},
      {"EmptyKey", true, true, " \t", "Не указан ключ туннеля"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewManager();
    parts.dialogs.errors.clear();
    // A pair installation that yields nothing leaves the new COM port slot without a port, which
    // is the failure the second case wants.
    parts.pairs.installYieldsNothing = !c.pairKnown;
    TunnelPanel& tunnel = manager->AddTunnel();
    tunnel.ClientSlot()->edtTunnelKey.Type(c.key);
    // Added after the client slot, so the COM port slot is the newest one.
    if (c.withComPort) tunnel.addSlot(stComPort);
    EXPECT_FALSE(manager->btnApplyClick());
    // Exactly one message per case proves the checks stop at the first failure.
    EXPECT_EQ(parts.dialogs.errors, std::vector<std::string>{c.error});
    EXPECT_FALSE(manager->Working());
    EXPECT_TRUE(parts.workers.started.empty());
  }
}

TEST_F(TunnelsAtWork, ASecondInvalidTunnelKeepsTheFirstFromStarting) {
  AppliedTunnel("GOOD");
  // A second tunnel with no key at all.
  manager->AddTunnel();
  EXPECT_FALSE(manager->btnApplyClick());
  EXPECT_EQ(parts.dialogs.errors, std::vector<std::string>{"Не указан ключ туннеля"});
  // The good first tunnel gets no worker either: every tunnel is checked before any is started.
  EXPECT_TRUE(parts.workers.started.empty());
}

// --- Start and stop --------------------------------------------------------------------------------

TEST_F(TunnelsAtWork, StartRunsTunnelsLastFirstAndSlotsOldestFirst) {
  TunnelPanel& first = AppliedTunnel("ONE");
  TunnelPanel& second = AppliedTunnel("TWO");
  ASSERT_TRUE(manager->btnApplyClick());
  // Two workers per tunnel, one per slot.
  ASSERT_EQ(parts.workers.started.size(), 4u);
  // The last tunnel added starts first, and within a tunnel the client slot, the oldest, comes
  // before the COM port slot.
  EXPECT_EQ(parts.workers.started[0]->slot, second.Slots()[0]->connectionInfo);
  EXPECT_EQ(parts.workers.started[0]->kind, stTCPClient);
  EXPECT_EQ(parts.workers.started[1]->kind, stComPort);
  EXPECT_EQ(parts.workers.started[2]->slot, first.Slots()[0]->connectionInfo);
  // Tunnels are numbered from 1 on their labels, and the second hub has id 2.
  EXPECT_EQ(first.lblTunnelName, "Туннель: 1");
  EXPECT_EQ(second.hubInfo->hubId, 2);
  EXPECT_FALSE(first.buttonsEnabled);
  EXPECT_TRUE(manager->Working());
  // The first tunnel's pair was the first installed, pair 0, whose port name is CNCB0.
  EXPECT_EQ(first.Slots()[1]->connectionInfo->PortName.Get(), "CNCB0");
  EXPECT_EQ(parts.workers.started[2]->key, "ONE");
}

TEST_F(TunnelsAtWork, StatusIsResetBeforeTheWorkerExistsAndAnnouncedAfter) {
  TunnelPanel& tunnel = AppliedTunnel("KEY");
  SlotPanel& client = *tunnel.ClientSlot();
  // Left over from an earlier run, so the test can tell whether the start resets them.
  client.connectionInfo->orvConnectionStatus = orvConnectedAndAuthorized;
  client.connectionInfo->datasourceCloseReason = crClosedByDevice;
  client.connectionInfo->BytesRead = 42;
  ASSERT_TRUE(manager->btnApplyClick());
  // The fake records the status it saw when created: the reset happened before the worker existed.
  EXPECT_EQ(parts.workers.started[0]->statusAtCreation, orvDisconnected);
  EXPECT_EQ(client.connectionInfo->datasourceCloseReason, crUnknown);
  EXPECT_EQ(client.connectionInfo->BytesRead, 42u);  // neither start nor stop resets the counters
  EXPECT_TRUE(client.infoLabelsVisible);
  EXPECT_FALSE(client.controlsEnabled);
  // The announcement is only queued; the status text below changes once it is dispatched.
  EXPECT_GT(parts.router.Dispatch(), 0u);
  EXPECT_EQ(client.statusText, "Не подключен к серверу: Не произведено подключение");
}

TEST_F(TunnelsAtWork, SettingTheCurrentModeAgainDoesNothing) {
  TunnelPanel& tunnel = AppliedTunnel("KEY");
  ASSERT_TRUE(manager->btnApplyClick());
  // Drains the start's own notifications, so the count checked below covers only what SetWorkMode
  // posts.
  parts.router.Dispatch();
  // Same mode as the running one: no new worker and no posted notification.
  tunnel.Slots()[0]->SetWorkMode(true);
  EXPECT_EQ(parts.workers.started.size(), 2u);
  EXPECT_EQ(parts.router.Dispatch(), 0u);
}

TEST_F(TunnelsAtWork, StopAsksEveryWorkerToEndAndUnlocksThePanels) {
  TunnelPanel& tunnel = AppliedTunnel("KEY");
  ASSERT_TRUE(manager->btnApplyClick());
  manager->btnConfigClick();
  // Stopping only asks; the fakes record the request.
  for (const auto& worker : parts.workers.started) EXPECT_TRUE(worker->terminated);
  EXPECT_FALSE(manager->Working());
  EXPECT_TRUE(tunnel.buttonsEnabled);
  EXPECT_TRUE(tunnel.Slots()[1]->controlsEnabled);
  // Info labels are hidden again and controls unlocked once work stops.
  EXPECT_FALSE(tunnel.Slots()[1]->infoLabelsVisible);
}

TEST_F(TunnelsAtWork, ARestartWaitsBoundedForThePreviousWorkerWithTheInterfaceAlive) {
  // Fake workers now ignore Terminate, so the restart below finds the old ones still alive.
  parts.workers.endOnTerminate = false;  // a worker still finishing its last step
  AppliedTunnel("KEY");
  ASSERT_TRUE(manager->btnApplyClick());
  manager->btnConfigClick();
  // The wait is bounded, so the start goes ahead after it and still returns true.
  ASSERT_TRUE(manager->btnApplyClick());  // gives up after workerEndWaitMs
  // During the wait the dialogs' keep-alive is called, which stands for keeping the interface
  // responsive.
  EXPECT_GT(parts.dialogs.keepAlives, 0);
  // Two old workers plus two new ones.
  EXPECT_EQ(parts.workers.started.size(), 4u);
}

// A restart's wait for the old worker lets the interface work; the interfering-tunnel question that
// comes up there, answered Cancel, stops work: the start ends with no worker left running.
TEST_F(TunnelsAtWork, ACancelledQuestionInsideAStartsWaitEndsTheStart) {
  // Old workers keep running, so the restart has to wait and calls the keep-alive.
  parts.workers.endOnTerminate = false;  // the old workers are still finishing: the restart waits
  TunnelPanel& tunnel = AppliedTunnel("KEY");
  ASSERT_TRUE(manager->btnApplyClick());
  parts.router.Dispatch();
  manager->btnConfigClick();
  // The record is set up as the old session's report of an interfered tunnel, and waitDialog asks
  // for a dialog about it.
  TConnection& client = *tunnel.ClientSlot()->connectionInfo;
  client.orvConnectionStatus = orvDisconnected;
  client.orvCloseReason = orvCloseReason_Datasource;
  client.datasourceChannelState = dcsClosed;
  client.datasourceCloseReason = crClosedDueToOpenErrorDueToInterferedTunnel;
  client.waitDialog = true;
  PostNotification(client.FrameHandle, WM_SLOT_STATUS);  // the old session's last word, not yet handled
  // Cancel is the answer to the question that comes up.
  parts.dialogs.answerYes = false;
  // Each keep-alive during the restart's wait dispatches, so the queued status is handled in the
  // middle of the start.
  parts.dialogs.onKeepAlive = [this] { parts.router.Dispatch(); };
  // Taken before the start, to show that the cancel prevented any new worker.
  const size_t startedBefore = parts.workers.started.size();

  // The start returns false because the cancel stopped work.
  EXPECT_FALSE(manager->btnApplyClick());
  parts.dialogs.onKeepAlive = nullptr;
  EXPECT_EQ(parts.dialogs.questions.size(), 1u);
  EXPECT_FALSE(manager->Working());
  EXPECT_EQ(parts.workers.started.size(), startedBefore) << "no worker is created after the stop";
  for (const auto& slot : tunnel.Slots()) EXPECT_FALSE(slot->WorkMode);
  for (const auto& worker : parts.workers.started) EXPECT_TRUE(worker->terminated);
  // A cancel is not a start error: nothing is recorded for it.
  EXPECT_FALSE(manager->LastStartError());
}

// A stop of the program while a key check of a start or of the loader runs: the check's outcome is
// not used, nothing starts, nothing is saved and no message is shown.
TEST_F(TunnelsAtWork, AStopRequestDuringAKeyCheckEndsTheStart) {
  struct Case {
    const char* name;
    bool atFirstShow;  // else: "Начать работу" with an edited key
  };
  // Both cases reset every fake and the settings file first, so their counts start from zero.
  for (const Case c : {Case{"StartWithAnEditedKey", false}, Case{"FirstShow", true}}) {
    SCOPED_TRACE(c.name);
    manager.reset();
    std::filesystem::remove(parts.settingsFile);
    parts.dialogs = test::RecordingDialogs{};
    parts.workers.started.clear();
    parts.keys.asked.clear();
    parts.stopRequested = false;
    NewManager();
    // A pointer rather than a reference, since the first-show case rebuilds the manager and must
    // point it at the reloaded tunnel.
    TunnelPanel* tunnel = &AppliedTunnel("KEY");
    // The check would succeed if it ran to the end, so only the stop can make the start fail.
    parts.keys.Accept("NEW", 1);
    if (c.atFirstShow) {
      NewManager();
    } else {
      tunnel->ClientSlot()->edtTunnelKey.Type("NEW");
    }
    // The stored value and the pair count are taken before the run, to show that nothing was saved
    // or installed.
    const std::string stored = Stored("Connection0Tunnel");
    const int pairsAdded = parts.pairs.added;
    // Raising the stop from inside the keep-alive makes the signal arrive while the check is
    // waiting.
    parts.dialogs.onKeepAlive = [this] { parts.stopRequested = true; };  // the check's wait sees the signal

    if (c.atFirstShow) {
      const TunnelManager::FirstShowOutcome outcome = manager->FirstShow();
      // The load itself still counts its tunnel; only the start is abandoned.
      EXPECT_EQ(outcome.Load.Loaded, 1);
      EXPECT_FALSE(outcome.Started);
      // The old tunnel reference belonged to the destroyed manager, so the reloaded one is
      // fetched.
      tunnel = manager->Tunnels().front().get();
    } else {
      EXPECT_FALSE(manager->btnApplyClick());
    }
    // One query from AppliedTunnel, then the interrupted one: the check was reached and its answer
    // ignored.
    EXPECT_EQ(parts.keys.asked.size(), 2u);  // the key's application, then the stopped check
    EXPECT_FALSE(manager->Working());
    EXPECT_TRUE(parts.workers.started.empty());
    EXPECT_TRUE(parts.dialogs.errors.empty());
    EXPECT_EQ(parts.pairs.added, pairsAdded);
    EXPECT_EQ(Stored("Connection0Tunnel"), stored);
    for (const auto& slot : tunnel->Slots()) EXPECT_FALSE(slot->WorkMode);
  }
}

TEST_F(TunnelsAtWork, AnEditedKeyIsAppliedAtStartAndItsNewComPortSlotStartsInTheSamePass) {
  TunnelPanel& tunnel = AppliedTunnel("OLD");
  // The old COM port record's address, to show it gets replaced.
  const TConnection* oldComPort = tunnel.Slots()[1]->connectionInfo.get();
  // The new key maps to the same interface id but another mode name.
  parts.keys.Accept("NEW", 1, "Renamed");
  // Blanks around the key: the service is asked with it trimmed, while the session gets it as
  // typed.
  tunnel.ClientSlot()->edtTunnelKey.Type(" NEW ");
  const int addedBefore = parts.pairs.added;
  ASSERT_TRUE(manager->btnApplyClick());
  ASSERT_EQ(tunnel.Slots().size(), 2u);
  // Applying the edited key created a new COM port slot, and it started in the same pass.
  EXPECT_NE(tunnel.Slots()[1]->connectionInfo.get(), oldComPort);
  EXPECT_EQ(tunnel.Slots()[1]->fSelectedComportName, "CNCB0");  // the same pair
  // The new slot reuses the tunnel's pair instead of installing another.
  EXPECT_EQ(parts.pairs.added, addedBefore);
  ASSERT_EQ(parts.workers.started.size(), 2u);
  EXPECT_EQ(parts.workers.started[0]->key, " NEW ");  // the session gets the key as typed
  EXPECT_EQ(tunnel.ClientSlot()->fSelectedTunnelMode, "Renamed");
  EXPECT_TRUE(parts.dialogs.errors.empty());
}

TEST_F(TunnelsAtWork, AnErrorWhileStartingStopsEverythingSilentlyAndIsLogged) {
  AppliedTunnel("FIRST");
  TunnelPanel& second = AppliedTunnel("SECOND");
  second.ClientSlot()->edtTunnelKey.Type("REFUSED");
  // With no mode name the key counts as never applied, so the start applies it, and the fake
  // refuses REFUSED because it was never accepted.
  second.ClientSlot()->fSelectedTunnelMode.clear();  // as if no key had been applied before
  // The logging flag is turned on for the run and its earlier value restored afterwards; the log
  // is drained first so only the start's output is captured.
  const bool logging = LogEnabled.exchange(true);
  TakePendingLogText();
  EXPECT_FALSE(manager->btnApplyClick());
  const std::string log = TakePendingLogText();
  LogEnabled = logging;
  EXPECT_FALSE(manager->Working());
  EXPECT_EQ(manager->LastStartError(), "Ошибка конфигурации туннеля");
  EXPECT_NE(log.find("Ошибка конфигурации туннеля"), std::string::npos);
  // The failure goes to the log and LastStartError, not to a message box.
  EXPECT_TRUE(parts.dialogs.errors.empty());
  // Workers started before the failure are asked to end.
  for (const auto& worker : parts.workers.started) EXPECT_TRUE(worker->terminated);
  EXPECT_EQ(second.Slots().size(), 1u);  // the failed application removed the COM port slot
}

TEST_F(TunnelsAtWork, AServerSlotListensOnTheIncomingPortAndAFailedListenIsDiscarded) {
  TunnelPanel& tunnel = AppliedTunnel("KEY");
  SlotPanel& server = tunnel.addSlot(stTCPServer);
  // The incoming port is 5000 and the fake's listen fails.
  parts.incomingPort = 5000;
  parts.workers.serverFails = true;
  ASSERT_TRUE(manager->btnApplyClick());
  // The listen was tried once on that port, and the port was written to the server slot's record.
  EXPECT_EQ(parts.workers.ports, std::vector<uint16_t>{5000});
  EXPECT_EQ(server.connectionInfo->Port, 5000);
  // Only the client and COM port workers remain; the failed server worker is not kept, and no
  // message is shown.
  EXPECT_EQ(parts.workers.started.size(), 2u);
  EXPECT_TRUE(parts.dialogs.errors.empty());
}

// --- Key application -------------------------------------------------------------------------------

TEST_F(TunnelsAtWork, KeyApplicationOutcomes) {
  struct Case {
    const char* name;
    // Ids as the cases show: 1 adds a COM port slot, 0 adds no local endpoint, 2 is unsupported.
    int32_t interfaceId;  // -1: the service refuses the key
    bool withSender;
    size_t slotsAfter;
    std::string error;
    bool applied;
  };
  const Case cases[] = {
      {"ComPortWithSender", 1, true, 2, "", true},
      {"ComPortWithoutSender", 1, false, 2, "", true},
      {"NoLocalEndpoint", 0, true, 1, "", true},
      {"Unsupported", 2, true, 1, "Ошибка конфигурирования туннеля. Возможно нужно обновить Orvalis Tunnel", false},
      {"UnsupportedWithoutSender", 2, false, 1,
       "Ошибка конфигурирования туннеля. Возможно нужно обновить Orvalis Tunnel", false},
      {"RefusedWithSender", -1, true, 1, "Ошибка в ключе туннеля", false},
      {"RefusedWithoutSender", -1, false, 1, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewManager();
    parts.pairs.pairs = {{7, TC0cPair{"COM17", "CNCB7", 7}}};
    // parts.keys outlives NewManager, so the key accepted by earlier cases must be erased for the
    // refusal cases.
    if (c.interfaceId >= 0)
      parts.keys.Accept("KEY", c.interfaceId, "Name");
    else
      parts.keys.answers.erase("KEY");
    // addHub gives an empty tunnel, unlike AddTunnel; three slots are added by hand so the
    // application has non-client slots to remove.
    TunnelPanel& tunnel = manager->addHub();
    tunnel.fComportPairIdHint = 7;
    SlotPanel& client = tunnel.addSlot(stTCPClient);
    tunnel.addSlot(stComPort);
    tunnel.addSlot(stTCPServer);
    client.edtTunnelKey.Type(" KEY ");
    std::string error;
    // An empty error means nothing was thrown; a refused key is silent without a sender but still
    // fails to apply.
    try {
      client.btnApplyTunnelKeyClick(c.withSender);
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(tunnel.Slots().size(), c.slotsAfter);  // the old non-client slots are gone whatever the outcome
    EXPECT_EQ(tunnel.hubInfo->Connections.size(), c.slotsAfter);
    EXPECT_EQ(client.fSelectedTunnelMode, c.applied ? "Name" : "");
    EXPECT_EQ(client.fJustAppliedTunnelKey, c.applied ? "KEY" : "");
    // The service is asked with the key stripped of its blanks.
    EXPECT_EQ(parts.keys.asked.back(), "KEY");
    if (c.slotsAfter == 2) {
      // The new COM port slot shows the existing pair's COM17 side.
      EXPECT_EQ(tunnel.Slots()[1]->lblSelectedComport, "COM17");
    }
    EXPECT_EQ(Stored("Connection0Tunnel") != "<none>", c.applied && c.withSender) << "saved only with a sender";
    // The file is removed so that the next case's check sees only its own save; the dispatch then
    // drains this case's notifications.
    std::filesystem::remove(parts.settingsFile);
    parts.router.Dispatch();
  }
}

TEST_F(TunnelsAtWork, ANewComPortSlotInstallsAPairOnlyWithoutOne) {
  struct Case {
    const char* name;
    int hint;
    bool yieldsNothing;
    int installs;
    std::string label;
    int hintAfter;
  };
  // PairGone: the hint names a pair the fresh fakes lack, so the slot shows that its port was not
  // found, no installation is tried and the hint is kept.
  const Case cases[] = {
      {"NoPairYet", -1, false, 1, "COM10", 0},
      {"InstallationYieldsNothing", -1, true, 1, "Порт не найден", -1},
      {"PairGone", 5, false, 0, "Порт не найден", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewManager();
    // Fresh fakes, so added counts this case's installations only.
    parts.pairs = test::FakePairs{};
    parts.pairs.installYieldsNothing = c.yieldsNothing;
    std::filesystem::remove(parts.settingsFile);
    TunnelPanel& tunnel = manager->addHub();
    tunnel.fComportPairIdHint = c.hint;
    SlotPanel& com = tunnel.addSlot(stComPort);
    EXPECT_EQ(parts.pairs.added, c.installs);
    EXPECT_EQ(com.lblSelectedComport, c.label);
    // The first installed pair is pair 0; a nothing-yielding installation leaves the hint at -1.
    EXPECT_EQ(tunnel.fComportPairIdHint, c.hintAfter);
    EXPECT_EQ(Stored("Connection0ComPort") != "<none>", c.installs > 0) << "saved after an installation";
  }
}

TEST_F(TunnelsAtWork, AFailedInstallationLeavesTheTunnelUnchanged) {
  parts.pairs.installFails = true;
  TunnelPanel& tunnel = manager->AddTunnel();
  // The installation's exception reaches the caller.
  EXPECT_THROW(tunnel.addSlot(stComPort), std::runtime_error);
  // Neither the panel nor the hub gained the slot.
  EXPECT_EQ(tunnel.Slots().size(), 1u);
  EXPECT_EQ(tunnel.hubInfo->Connections.size(), 1u);
}

// --- Deletion --------------------------------------------------------------------------------------

TEST_F(TunnelsAtWork, ARefreshedInventoryShowsEachTunnelsPairOrThatItIsGone) {
  TunnelPanel& first = AppliedTunnel("ONE");   // pair 0
  TunnelPanel& second = AppliedTunnel("TWO");  // pair 1
  // A tunnel without a COM port slot, which the refresh must leave alone.
  manager->addHub().addSlot(stTCPClient);      // no COM port: untouched
  EXPECT_TRUE(manager->hasSomeComportConfigured());
  // The inventory lists only pair 1's ports, not pair 0's.
  test::FakeDeviceSource devices(
      {test::BusDevice(1), test::PortDevice("CNCA1", std::nullopt), test::PortDevice("CNCB1", "-")});
  PairServices services;
  services.devices = &devices;
  const TC0cPortsHandler pairs(services);
  manager->receiveComportPairs(pairs);
  const SlotPanel& gone = *first.Slots()[1];
  EXPECT_EQ(gone.lblSelectedComport, "Порт не найден");
  // A missing pair changes the label only; the remembered port name stays.
  EXPECT_EQ(gone.fSelectedComportName, "CNCB0");  // kept from before
  const SlotPanel& installing = *second.Slots()[1];
  // Pair 1 is listed in a form the label shows as a driver still being installed.
  EXPECT_EQ(installing.lblSelectedComport, "Идет установка драйвера..");
  EXPECT_EQ(installing.fSelectedComportName, "CNCB1");
}

TEST_F(TunnelsAtWork, DeletingATunnelRemovesItsPairOnceAndSavesTheRestRenumbered) {
  AppliedTunnel("ONE");
  TunnelPanel& second = AppliedTunnel("TWO");
  // A second COM port slot on the same pair.
  second.addSlot(stComPort);  // two COM port slots share the tunnel's pair
  AppliedTunnel("THREE");
  manager->DeleteTunnel(second);
  // The shared pair is removed once, not once per slot.
  EXPECT_EQ(parts.pairs.uninstalled, std::vector<int>{1});
  // The hub leaves HubList at once, but the panel goes only when its queued deletion is
  // dispatched.
  EXPECT_EQ(manager->HubList.size(), 2u);
  parts.router.Dispatch();  // the 1027: gone, then saved
  EXPECT_EQ(manager->Tunnels().size(), 2u);
  // The third tunnel moved down to position 1 in the saved file, with its pair 2, and position 2
  // is empty.
  EXPECT_EQ(Stored("Connection1ComPort"), "2");
  EXPECT_EQ(Stored("Connection2Tunnel"), "<none>");
}

TEST_F(TunnelsAtWork, AFailedPairRemovalKeepsTheTunnel) {
  TunnelPanel& tunnel = AppliedTunnel("ONE");
  parts.pairs.uninstallFails = true;
  // The removal's exception reaches the caller and the deletion does not go ahead.
  EXPECT_THROW(manager->DeleteTunnel(tunnel), std::runtime_error);
  EXPECT_EQ(manager->Tunnels().size(), 1u);
  // Tunnel, hint and hub are all as before.
  EXPECT_EQ(tunnel.fComportPairIdHint, 0);
  EXPECT_EQ(manager->HubList.size(), 1u);
}

TEST_F(TunnelsAtWork, APairThatStaysIsReportedAndTheTunnelGoesAllTheSame) {
  AppliedTunnel("ONE");
  // The removal call returns normally but the pair is still there.
  parts.pairs.uninstallLeavesThePair = true;
  manager->DeleteTunnel(*manager->Tunnels()[0]);
  parts.router.Dispatch();
  EXPECT_TRUE(manager->Tunnels().empty());
  ASSERT_EQ(parts.dialogs.errors.size(), 1u);
  // The pair's survival is shown as an error after the dispatch, yet the tunnel is deleted and
  // saved away.
  EXPECT_NE(parts.dialogs.errors[0].find("port pair 0 was not removed"), std::string::npos);
  EXPECT_EQ(Stored("Connection0Tunnel"), "<none>");
}

// --- Save and load ---------------------------------------------------------------------------------

#ifndef _WIN32
// Loading reads the file once, however many tunnels it holds (each read used to read the whole file).
TEST_F(TunnelsAtWork, ALoadReadsTheSettingsFileOnce) {
  std::vector<std::pair<std::string, std::string>> saved;
  for (int n = 0; n < 200; ++n) {
    // Each tunnel has an empty key and a hint of -1, so the load has no key to check and no pair
    // to look up.
    saved.emplace_back(ConnectionKeyName(n, "Tunnel"), "");
    saved.emplace_back(ConnectionKeyName(n, "ComPort"), "-1");
  }
  Settings()->ReplaceSection("Connections", saved);
  NewManager();
  const size_t before = posix::WholeFileReads();
  EXPECT_EQ(manager->LoadTunnels(false).Loaded, 200);
  // Exactly one whole-file read for all 200 tunnels.
  EXPECT_EQ(posix::WholeFileReads() - before, 1u);
}
#endif

TEST_F(TunnelsAtWork, SavedTunnelsLoadAndStart) {
  // A trailing blank that must survive the save and the load.
  AppliedTunnel("ONE ");
  AppliedTunnel("TWO");
  manager->AddTunnel();  // a tunnel never given a key
  // A tunnel without a key is saved with a Tunnel entry only, with no ComPort entry.
  EXPECT_EQ(Settings()->ReadSection("Connections"),
            (std::vector<std::string>{"Connection0Tunnel", "Connection0ComPort", "Connection1Tunnel",
                                      "Connection1ComPort", "Connection2Tunnel"}));
  // The key is not stored as it was typed.
  EXPECT_EQ(Stored("Connection0Tunnel").find("ONE"), std::string::npos) << "never in clear";

  NewManager();
  const TunnelManager::FirstShowOutcome outcome = manager->FirstShow();
  EXPECT_EQ(outcome.Load.Loaded, 3);
  // All three are loaded, but the keyless tunnel fails the check for all of them.
  EXPECT_FALSE(outcome.Started);  // the tunnel without a key stops the start
  EXPECT_EQ(parts.dialogs.errors.back(), "Не указан ключ туннеля");
  EXPECT_EQ(manager->Tunnels()[0]->ClientSlot()->edtTunnelKey.Text, "ONE ");
  EXPECT_EQ(manager->Tunnels()[1]->Slots()[1]->fSelectedComportName, "CNCB1");
  // Still the two pairs from AppliedTunnel: the load reused them.
  EXPECT_EQ(parts.pairs.added, 2) << "loading found the saved pairs";

  // Once the keyless tunnel is deleted and the deletion dispatched and saved, the next start runs
  // both remaining tunnels.
  manager->DeleteTunnel(*manager->Tunnels()[2]);
  parts.router.Dispatch();
  NewManager();
  EXPECT_TRUE(manager->FirstShow().Started);
  EXPECT_EQ(parts.workers.started.size(), 4u);
}

TEST_F(TunnelsAtWork, APairIsKeptWhileTheKeyCannotBeChecked) {
  AppliedTunnel("KEY");
  // The key check fails with a connection error rather than a refusal.
  parts.keys.Fail("KEY", orvCloseReason_ConnectionError);  // the relay is away at start-up
  NewManager();
  std::vector<std::string> notConfirmed;  // the real cause, for a program without message boxes
  // Collects the failure; PositionOf counts from 1, so the single tunnel reports 1.
  manager->onKeyNotConfirmed = [&](const TunnelPanel& tunnel, const KeyCheckResult&, const std::string& reason) {
    notConfirmed.push_back(std::to_string(manager->PositionOf(tunnel)) + ": " + reason);
  };
  const auto outcome = manager->FirstShow();
  EXPECT_FALSE(outcome.Started);
  // Without a confirmed key no COM port slot was added, so the check finds too few endpoints.
  EXPECT_EQ(parts.dialogs.errors.back(), kTwoEndpoints);
  EXPECT_EQ(notConfirmed, std::vector<std::string>{"1: Ошибка подключения к серверу"});
  manager->btnSaveConfigClick();  // any later save
  // The pair hint survived the failed check and is saved again.
  EXPECT_EQ(Stored("Connection0ComPort"), "0");
  parts.keys.Accept("KEY", 1);
  NewManager();
  EXPECT_TRUE(manager->FirstShow().Started);
  // The pair kept from before serves the tunnel once its key is confirmed.
  EXPECT_EQ(parts.pairs.added, 1) << "no second pair";
}

TEST_F(TunnelsAtWork, AnUnreadableKeyIsNotAppliedAndIsSavedBackUnchanged) {
  // A stored value the manager cannot read as a key.
  const std::string stored = "sbox1:QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo0MTIzNDU2Nzg5MGFiY2RlZmdoaWprbG1ub3Bx";
  Settings()->WriteString("Connections", "Connection0Tunnel", stored);
  Settings()->WriteInteger("Connections", "Connection0ComPort", 4);
  manager->LoadTunnels(true);
  ASSERT_EQ(manager->Tunnels().size(), 1u);
  // The key field is marked unreadable, and no key check is made.
  EXPECT_TRUE(manager->Tunnels()[0]->ClientSlot()->edtTunnelKey.Unreadable());
  EXPECT_TRUE(parts.keys.asked.empty());
  // Any save will do; AddTunnel triggers one.
  manager->AddTunnel();
  // The unreadable value and its pair hint go back to the file exactly as they were loaded.
  EXPECT_EQ(Stored("Connection0Tunnel"), stored);
  EXPECT_EQ(Stored("Connection0ComPort"), "4");
}

TEST_F(TunnelsAtWork, SavesDuringALoadBecomeOneAtItsEnd) {
  parts.keys.Accept("A", 1);
  parts.keys.Accept("B", 1);
  // Two tunnels written straight to the file, each with a key and no pair.
  ConnectionsSave save(*Settings());
  save.WriteTunnelKey(0, TunnelKeyValue{"A", std::nullopt});
  save.WriteComportPairIdHint(0, -1);
  save.WriteTunnelKey(1, TunnelKeyValue{"B", std::nullopt});
  save.WriteComportPairIdHint(1, -1);
  save.Commit(*Settings());
  EXPECT_TRUE(manager->FirstShow().Started);
  // One pair installed for each loaded tunnel.
  EXPECT_EQ(parts.pairs.added, 2);
  EXPECT_EQ(Stored("Connection0ComPort"), "0");
  EXPECT_EQ(Stored("Connection1ComPort"), "1");
  // Saves made while loading are deferred to one at the end, so the first tunnel's save did not
  // drop the second, which was still unloaded.
  EXPECT_NE(Stored("Connection1Tunnel"), "<none>") << "the second tunnel survived the first one's save";
}

TEST_F(TunnelsAtWork, ALoadErrorKeepsWhatWasLoadedStartsNothingAndCarriesTheRestOver) {
  parts.keys.Accept("A", 1);
  // Interface id 2 is unsupported, so the load stops at the second tunnel.
  parts.keys.Accept("B", 2);  // unsupported: the loading ends here
  ConnectionsSave save(*Settings());
  save.WriteTunnelKey(0, TunnelKeyValue{"A", std::nullopt});
  save.WriteComportPairIdHint(0, -1);
  save.WriteTunnelKey(1, TunnelKeyValue{"B", std::nullopt});
  save.WriteTunnelKey(2, TunnelKeyValue{"C", std::nullopt});
  // Entries of a tunnel the load never reaches.
  save.WriteComportPairIdHint(2, 9);
  save.WriteServerPortNumberHint(2, 777);
  save.Commit(*Settings());
  const std::string storedC = Stored("Connection2Tunnel");

  const auto outcome = manager->FirstShow();
  EXPECT_EQ(outcome.Load.Error, "Ошибка конфигурирования туннеля. Возможно нужно обновить Orvalis Tunnel");
  EXPECT_EQ(parts.dialogs.errors.back(), *outcome.Load.Error);
  // The tunnel that failed still counts as loaded, and the third was not reached.
  EXPECT_EQ(outcome.Load.Loaded, 2);
  EXPECT_FALSE(outcome.Started);
  EXPECT_TRUE(parts.workers.started.empty());
  // C was never checked.
  EXPECT_EQ(parts.keys.asked, (std::vector<std::string>{"A", "B"}));
  // The pair installed for the first tunnel is saved, and the tunnel not reached is kept as it was.
  EXPECT_EQ(Stored("Connection0ComPort"), "0");
  // The unreached tunnel's stored entries carry over untouched, including its pair and server port
  // hints.
  EXPECT_EQ(Stored("Connection2Tunnel"), storedC);
  EXPECT_EQ(Stored("Connection2ComPort"), "9");
  EXPECT_EQ(Stored("Connection2ServPort"), "777");
  manager->AddTunnel();
  // The added tunnel takes position 2, after the two loaded ones, and the carried-over entries
  // move to position 3.
  EXPECT_EQ(Stored("Connection2Tunnel"), "");
  EXPECT_EQ(Stored("Connection3Tunnel"), storedC);
}

TEST_F(TunnelsAtWork, AFailingWriteLeavesTheFileAsItWas) {
  AppliedTunnel("ONE");
  const std::string before = Stored("Connection0Tunnel");
  // Writes to the settings file now fail, so AddTunnel's save throws.
  parts.settingsWritable = false;
  EXPECT_THROW(manager->AddTunnel(), std::runtime_error);
  parts.settingsWritable = true;
  // Nothing was half written: the old entry is unchanged and no new one appeared.
  EXPECT_EQ(Stored("Connection0Tunnel"), before);
  EXPECT_EQ(Stored("Connection1Tunnel"), "<none>");
}

// --- The interfering-tunnel question ---------------------------------------------------------------

TEST_F(TunnelsAtWork, TheInterferingTunnelQuestion) {
  struct Case {
    const char* name;
    TDatasourceCloseReason reason;
    bool answerYes;
    bool asked;
    bool errorBox;
    bool forced;
    bool stillWorking;
  };
  // OpenErrorYes forces the tunnel setup and keeps working; MultipleCancel stops work; a newly
  // conflicting tunnel shows the status as an error box; any other reason shows nothing.
  const Case cases[] = {
      {"OpenErrorYes", crClosedDueToOpenErrorDueToInterferedTunnel, true, true, false, true, true},
      {"MultipleCancel", crClosedDueToOpenErrorDueToMultipleInterferedTunnels, false, true, false, false, false},
      {"NewConflictingTunnel", crClosedDueToInterferedTunnel, false, false, true, false, true},
      {"OtherReason", crClosedDueToOpenError, false, false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewManager();
    // Fresh dialogs, so questions and errors count this case only.
    parts.dialogs = test::RecordingDialogs{};
    parts.dialogs.answerYes = c.answerYes;
    TunnelPanel& tunnel = AppliedTunnel("KEY");
    ASSERT_TRUE(manager->btnApplyClick());
    // Drains the start's notifications before the interference report is set up.
    parts.router.Dispatch();
    TConnection& slot = *tunnel.ClientSlot()->connectionInfo;
    slot.orvConnectionStatus = orvDisconnected;
    slot.orvCloseReason = orvCloseReason_Datasource;
    slot.datasourceConnectedToServer = true;
    slot.datasourceChannelState = dcsClosed;
    slot.datasourceCloseReason = c.reason;
    // The value passed into the question text.
    slot.datasourceChannelStateExtendedString.Set("3");
    slot.waitDialog = true;
    PostNotification(slot.FrameHandle, WM_SLOT_STATUS);
    // The same report posted twice.
    PostNotification(slot.FrameHandle, WM_SLOT_STATUS);
    parts.router.Dispatch();
    // The question comes up once even though two posts arrived.
    EXPECT_EQ(parts.dialogs.questions.size(), c.asked ? 1u : 0u) << "asked once";
    if (c.asked) {
      EXPECT_EQ(parts.dialogs.questions[0], InterferingTunnelQuestion(1, "3"));
    }
    EXPECT_EQ(parts.dialogs.errors.size(), c.errorBox ? 1u : 0u);
    if (c.errorBox) {
      EXPECT_EQ(parts.dialogs.errors[0], tunnel.ClientSlot()->statusText);
    }
    EXPECT_EQ(slot.forceTunnelSetup.load(), c.forced);
    EXPECT_EQ(manager->Working(), c.stillWorking);
    EXPECT_FALSE(slot.dialogPresentNow);
    // waitDialog is cleared only when a question or error box was shown.
    EXPECT_EQ(slot.waitDialog.load(), !c.asked && !c.errorBox);
  }
}

// --- Notifications ---------------------------------------------------------------------------------

TEST_F(TunnelsAtWork, NotificationsReachTheirSlotAndNoneReachesADeletedOne) {
  TunnelPanel& tunnel = AppliedTunnel("KEY");
  ASSERT_TRUE(manager->btnApplyClick());
  parts.router.Dispatch();
  SlotPanel& com = *tunnel.Slots()[1];
  // The COM port is reported open with seven bytes written and nine read.
  com.connectionInfo->comportStatus = c0mPortOpened;
  com.connectionInfo->BytesWritten = 7;
  com.connectionInfo->BytesRead = 9;
  PostNotification(com.connectionInfo->FrameHandle, WM_SLOT_STATUS);
  PostNotification(com.connectionInfo->FrameHandle, WM_SLOT_BYTES_WRITTEN);
  parts.router.Dispatch();
  EXPECT_EQ(com.statusText, "Порт открыт сторонним приложением");
  EXPECT_EQ(com.lamp, Lamp::Green);
  // Sent over received, from the record's counters.
  EXPECT_EQ(com.trafficText, "S/R: 7/9 b");
  // The client slot's own counters are untouched.
  EXPECT_EQ(tunnel.ClientSlot()->trafficText, "S/R: 0/0 b");

  manager->btnConfigClick();
  // Keeping a reference to the record means a late post can still name its handle after the panel
  // is gone.
  const PConnectionInfo record = com.connectionInfo;
  // Leaves only the client slot.
  tunnel.deleteNonTunnelConnections();
  EXPECT_EQ(tunnel.Slots().size(), 1u);
  PostNotification(record->FrameHandle, WM_SLOT_STATUS);  // a worker's late post
  parts.router.Dispatch();                                // the 1027 and the late post: no crash
  PostNotification(record->FrameHandle, WM_SLOT_BYTES_READ);
  // Once the panel is gone, posts to its handle are dropped, so nothing is dispatched.
  EXPECT_EQ(parts.router.Dispatch(), 0u);
}

TEST(NotificationRouter, PostsToADestroyedPanelAreDroppedAndHandlesAreNeverReused) {
  NotificationRouter router;
  std::vector<uint32_t> seen;
  const uint32_t first = router.Register([&](uint32_t m) { seen.push_back(m); });
  router.Post(first, WM_SLOT_STATUS);
  // The post queued before unregistering is dropped.
  router.Unregister(first);
  const uint32_t second = router.Register([&](uint32_t m) { seen.push_back(m + 1); });
  // A new registration never gets an old handle back, and 0 is never handed out.
  EXPECT_NE(first, second);
  EXPECT_NE(second, 0u);
  router.Post(second, WM_SLOT_BYTES_READ);
  EXPECT_EQ(router.Dispatch(), 1u);
  EXPECT_EQ(seen, std::vector<uint32_t>{WM_SLOT_BYTES_READ + 1});
}

TEST(NotificationRouter, HeldDeletionsStayQueuedInOrderForTheNextDispatch) {
  NotificationRouter router;
  std::vector<std::pair<uint32_t, uint32_t>> handled;
  const uint32_t a = router.Register([&](uint32_t message) { handled.emplace_back(1, message); });
  const uint32_t b = router.Register([&](uint32_t message) { handled.emplace_back(2, message); });
  router.Post(a, WM_PANEL_DELETE);
  router.Post(b, WM_SLOT_STATUS);
  router.Post(b, WM_PANEL_DELETE);
  router.Post(a, WM_SLOT_BYTES_READ);
  // With deletions held, only the other two posts run, in the order they came.
  EXPECT_EQ(router.Dispatch(true), 2u);
  EXPECT_EQ(handled, (std::vector<std::pair<uint32_t, uint32_t>>{{2, WM_SLOT_STATUS}, {1, WM_SLOT_BYTES_READ}}));
  handled.clear();
  EXPECT_EQ(router.Dispatch(), 2u);
  // The held deletions stay queued in posting order and run on the next dispatch.
  EXPECT_EQ(handled, (std::vector<std::pair<uint32_t, uint32_t>>{{1, WM_PANEL_DELETE}, {2, WM_PANEL_DELETE}}));
}

TEST(NotificationRouter, ACounterPostAlreadyQueuedIsNotQueuedAgainAndWakesNobody) {
  NotificationRouter router;
  std::vector<std::pair<uint32_t, uint32_t>> handled;
  const uint32_t a = router.Register([&](uint32_t message) { handled.emplace_back(1, message); });
  const uint32_t b = router.Register([&](uint32_t message) { handled.emplace_back(2, message); });
  // 300 counter posts, but only three distinct handle and counter pairs.
  for (int i = 0; i < 100; ++i) {
    router.Post(a, WM_SLOT_BYTES_READ);
    router.Post(a, WM_SLOT_BYTES_WRITTEN);
    router.Post(b, WM_SLOT_BYTES_READ);
  }
  EXPECT_TRUE(router.Pending());
  // Queued counters alone do not wake a waiting dispatcher.
  EXPECT_FALSE(router.WaitForPost(std::chrono::milliseconds(1))) << "only counters are queued: no reason to wake";
  router.Post(b, WM_SLOT_STATUS);
  router.Post(b, WM_SLOT_STATUS);  // every other post is kept as it came
  EXPECT_TRUE(router.WaitForPost(std::chrono::milliseconds(0)));
  // The three coalesced counters plus both status posts, which are not merged.
  EXPECT_EQ(router.Dispatch(), 5u);
  EXPECT_EQ(handled, (std::vector<std::pair<uint32_t, uint32_t>>{{1, WM_SLOT_BYTES_READ},
                                                                 {1, WM_SLOT_BYTES_WRITTEN},
                                                                 {2, WM_SLOT_BYTES_READ},
                                                                 {2, WM_SLOT_STATUS},
                                                                 {2, WM_SLOT_STATUS}}));
  // Once handled, the next growth of a counter is queued again.
  router.Post(a, WM_SLOT_BYTES_READ);
  EXPECT_EQ(router.Dispatch(), 1u);
  // A counter queued again after handling still wakes nobody.
  EXPECT_FALSE(router.WaitForPost(std::chrono::milliseconds(0)));
}

TEST(NotificationRouter, AFullQueueDropsItsOldestPosts) {
  NotificationRouter router;
  int handled = 0;
  const uint32_t handle = router.Register([&](uint32_t) { ++handled; });
  // Status posts are never merged, so ten more than the limit overfill the queue.
  for (size_t i = 0; i < NotificationRouter::kMaxQueued + 10; ++i) router.Post(handle, WM_SLOT_STATUS);
  EXPECT_TRUE(router.WaitForPost(std::chrono::milliseconds(0)));
  // The excess is dropped: exactly kMaxQueued are handed on.
  EXPECT_EQ(router.Dispatch(), NotificationRouter::kMaxQueued);
  EXPECT_EQ(handled, static_cast<int>(NotificationRouter::kMaxQueued));
}

}  // namespace
}  // namespace orv
