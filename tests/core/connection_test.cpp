#include "core/connection.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/test_support.h"

namespace orv {
namespace {

class HubTest : public ::testing::Test {
 protected:
  PConnectionInfo AddSlot(TSlotType kind) {
    auto slot = NewConnection(kind, hub, 100 + static_cast<uint32_t>(hub->Connections.size()));
    AppendSlot(*hub, slot);
    return slot;
  }

  test::ManualClock clock{1000};
  std::vector<PHubInfo> hubs;
  PHubInfo hub = NewHub(hubs, 7);
};

TEST(RecordTest, EnumerationOrdinalsAreFixed) {
  EXPECT_EQ(stTCPClient, 2);
  EXPECT_EQ(dcsClosed, 3);
  EXPECT_EQ(crClosedDueToInterferedTunnel, 5);
  EXPECT_EQ(crClosedDueToConnectionLost, 10);
  EXPECT_EQ(orvDisconnected, 4);
  EXPECT_EQ(orvConnectionClosedUnexpectedly, 5);
  EXPECT_EQ(c0mPortOpened, 4);
  static_assert(sizeof(TC0mPortStatus) == 1 && sizeof(TDatasourceCloseReason) == 1);
}

TEST_F(HubTest, NewRecordsStartEmpty) {
  EXPECT_EQ(hubs.size(), 1u);
  EXPECT_EQ(hub->hubId, 0);
  EXPECT_EQ(hub->frameHandle, 7u);
  auto slot = AddSlot(stTCPClient);
  EXPECT_EQ(slot->Hub(), hub);
  EXPECT_EQ(slot->SlotType, stTCPClient);
  EXPECT_EQ(slot->FrameHandle, 100u);
  EXPECT_EQ(slot->datasourceChannelState, dcsUnknown);
  EXPECT_EQ(slot->orvCloseReason, orvCloseReason_notYetConnected);
  EXPECT_EQ(slot->comportStatus, c0mPortUnknown);
  EXPECT_FALSE(slot->HasDataFromOthers);
  EXPECT_TRUE(slot->BytesToSend.empty());
  EXPECT_EQ(FindHubOfSlot(hubs, slot.get()), hub);
  EXPECT_EQ(FindHubByFrameHandle(hubs, 7), hub);
  EXPECT_EQ(FindHubByFrameHandle(hubs, 8), nullptr);
}

TEST_F(HubTest, BytesReachEveryOtherSlotInOrder) {
  auto com = AddSlot(stComPort);
  auto client1 = AddSlot(stTCPClient);
  auto client2 = AddSlot(stTCPClient);
  DeliverBytes(*com, "ab");
  clock.Advance(3);
  DeliverBytes(*com, "c");
  clock.Advance(3);
  DeliverBytes(*com, "de");

  for (auto* receiver : {client1.get(), client2.get()}) {
    EXPECT_EQ(receiver->BytesToSend, "abcde");
    EXPECT_TRUE(receiver->HasDataFromOthers);
    EXPECT_EQ(receiver->LastDataFromOthersMillis, 1006u);
  }
  EXPECT_TRUE(com->BytesToSend.empty()) << "a slot never delivers to itself";
  EXPECT_EQ(com->LastDataSelfMillis, 1006u);

  EXPECT_EQ(TakeBytesToSend(*client1), "abcde");
  EXPECT_FALSE(client1->HasDataFromOthers);
  EXPECT_TRUE(client1->BytesToSend.empty());
}

TEST_F(HubTest, ClientDeliveryLeavesTimestampsAlone) {
  auto com = AddSlot(stComPort);
  auto client = AddSlot(stTCPClient);
  DeliverBytes(*client, "x");
  EXPECT_EQ(com->BytesToSend, "x");
  EXPECT_EQ(com->LastDataFromOthersMillis, 0u);
  EXPECT_EQ(client->LastDataSelfMillis, 0u);
}

TEST_F(HubTest, SingleSlotDeliversToNobody) {
  auto com = AddSlot(stComPort);
  DeliverBytes(*com, "lonely");
  EXPECT_TRUE(com->BytesToSend.empty());
  EXPECT_FALSE(com->HasDataFromOthers);
}

TEST_F(HubTest, DeletedSlotReceivesNothingMore) {
  auto com = AddSlot(stComPort);
  auto a = AddSlot(stTCPClient);
  auto b = AddSlot(stTCPClient);
  ASSERT_TRUE(RemoveSlot(*hub, a.get()));
  EXPECT_FALSE(RemoveSlot(*hub, a.get()));
  ASSERT_EQ(hub->Connections.size(), 2u);
  EXPECT_EQ(hub->Connections[1], b) << "later entries move up, keeping their order";
  DeliverBytes(*com, "after");
  EXPECT_TRUE(a->BytesToSend.empty());
  EXPECT_EQ(b->BytesToSend, "after");
  EXPECT_EQ(FindHubOfSlot(hubs, a.get()), nullptr);
}

TEST_F(HubTest, ServerSlotQueueStaysEmpty) {
  auto com = AddSlot(stComPort);
  auto server = AddSlot(stTCPServer);
  for (int i = 0; i < 100; ++i) DeliverBytes(*com, std::string(1000, 'x'));
  EXPECT_TRUE(server->BytesToSend.empty());
  EXPECT_FALSE(server->HasDataFromOthers);
}

TEST_F(HubTest, SettingsReportStoredOnceAndResentOnlyWhenChanged) {
  auto com = AddSlot(stComPort);
  auto client = AddSlot(stTCPClient);
  const ByteString report = "PortOpened: True, Speed=9600, DataBits=8, Parity=none, StopBits=1";

  EXPECT_TRUE(DeliverSettingsReport(*com, report));
  EXPECT_EQ(client->latestLocalportSettingsString, report);
  EXPECT_TRUE(client->HasDataFromOthers);

  // The session sent it and took its queue; an equal report changes nothing.
  client->latestLocalportSettingsSent = true;
  TakeBytesToSend(*client);
  clock.Advance(50);
  EXPECT_FALSE(DeliverSettingsReport(*com, report));
  EXPECT_TRUE(client->latestLocalportSettingsSent);
  EXPECT_FALSE(client->HasDataFromOthers);
  EXPECT_EQ(client->LastDataFromOthersMillis, 1000u);

  EXPECT_TRUE(DeliverSettingsReport(*com, "PortOpened: False, Speed=9600, DataBits=8, Parity=none, StopBits=1"));
  EXPECT_FALSE(client->latestLocalportSettingsSent);
  EXPECT_EQ(client->LastDataFromOthersMillis, 1050u);
}

TEST(TickTest, ElapsedTimeSurvivesWrap) {
  test::ManualClock clock(0xFFFFFFF0u);
  const uint32_t stamp = GetTickMs();
  clock.Advance(0x20);
  EXPECT_EQ(GetTickMs(), 0x10u);
  EXPECT_EQ(TicksSince(stamp, GetTickMs()), 0x20u);
  EXPECT_GT(TicksSince(stamp, GetTickMs()), 10u);
  EXPECT_EQ(ElapsedSince(stamp, GetTickMs()), 0x20u);
  // A stamp another thread took just after our reading of the clock is no time, not nearly 50 days.
  EXPECT_EQ(ElapsedSince(GetTickMs() + 1, GetTickMs()), 0u);
}

struct CountingWaker : SlotWaker {
  void Wake() noexcept override { ++wakes; }
  std::atomic<int> wakes{0};
};

TEST_F(HubTest, DeliveryWakesTheReceiver) {
  auto com = AddSlot(stComPort);
  auto client = AddSlot(stTCPClient);
  auto waker = std::make_shared<CountingWaker>();
  SetSlotWaker(*client, waker);
  DeliverBytes(*com, "a");
  DeliverSettingsReport(*com, "r");
  EXPECT_EQ(waker->wakes, 2);
  SetSlotWaker(*client, nullptr);
  DeliverBytes(*com, "b");
  EXPECT_EQ(waker->wakes, 2);
}

// Two slots that deliver at the same moment, while a third drains, all finish (run under TSan).
TEST_F(HubTest, ConcurrentDeliverersComplete) {
  auto com = AddSlot(stComPort);
  auto client = AddSlot(stTCPClient);
  auto other = AddSlot(stTCPClient);
  constexpr int kRounds = 20000;
  std::atomic<bool> done{false};
  std::string drained;

  std::thread fromCom([&] { for (int i = 0; i < kRounds; ++i) DeliverBytes(*com, "c"); });
  std::thread fromClient([&] { for (int i = 0; i < kRounds; ++i) DeliverBytes(*client, "k"); });
  std::thread drain([&] {
    while (!done) drained += TakeBytesToSend(*other);
    drained += TakeBytesToSend(*other);
  });
  fromCom.join();
  fromClient.join();
  done = true;
  drain.join();

  EXPECT_EQ(drained.size(), 2u * kRounds);
  EXPECT_EQ(TakeBytesToSend(*com).size(), static_cast<size_t>(kRounds));
  EXPECT_EQ(TakeBytesToSend(*client).size(), static_cast<size_t>(kRounds));
}

TEST_F(HubTest, RecordsAreFreedByTheLastOwner) {
  std::weak_ptr<TConnection> weakSlot;
  std::weak_ptr<THubInfo> weakHub = hub;
  {
    auto slot = AddSlot(stTCPClient);
    weakSlot = slot;
    PConnectionInfo workerCopy = slot;  // a worker still holds it
    RemoveSlot(*hub, slot.get());
    hubs.clear();
    hub.reset();
    EXPECT_TRUE(weakHub.expired()) << "a slot does not keep its tunnel alive";
    EXPECT_FALSE(weakSlot.expired());
  }
  EXPECT_TRUE(weakSlot.expired());
}

}  // namespace
}  // namespace orv
