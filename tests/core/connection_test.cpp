/*
 * Tests the hub that links a COM-port slot with TCP slots: bytes delivered by one slot are
 * appended to the BytesToSend queue of each other slot, and that slot's worker takes them out
 * again. Around this sit timestamps for port traffic, a waiting flag, wakers, queue bounds and
 * send batches. The tests also cover queue buffer reuse, wrap-safe tick arithmetic, slot-list
 * snapshots that survive changes, and concurrent delivery, removal and freeing run under
 * sanitizers.
 */
#include "core/connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "support/test_support.h"

namespace orv {
namespace {

// Gives each test one hub with frame handle 7 and a manual clock at 1000. AddSlot links a new slot
// to that hub, gives it frame handle 100 plus the current slot count (100, 101, ...) and appends
// it to the hub's list.
class HubTest : public ::testing::Test {
 protected:
  PConnectionInfo AddSlot(TSlotType kind) {
    auto slot = NewConnection(kind, hub, 100 + static_cast<uint32_t>(hub->Connections.size()));
    AppendSlot(*hub, slot);
    return slot;
  }

  // Delivery stamps are read from this clock: after two advances of 3, the last delivery is
  // stamped 1006.
  test::ManualClock clock{1000};
  std::vector<PHubInfo> hubs;
  // Declared after hubs so that the vector exists when NewHub adds to it, since members initialize
  // in declaration order.
  PHubInfo hub = NewHub(hubs, 7);
};

// Pins the numeric values of selected enumerators and the one-byte size of two enum types, so
// reordering an enum or widening its type fails here.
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

// Deliveries at 1000, 1003 and 1006 reach both clients joined in order. Each receiver's
// LastDataFromOthersMillis and the sender's LastDataSelfMillis hold the time of the last delivery.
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

  // Taking returns the whole queue and clears HasDataFromOthers, so the flag means bytes are
  // waiting.
  EXPECT_EQ(TakeBytesToSend(*client1), "abcde");
  EXPECT_FALSE(client1->HasDataFromOthers);
  EXPECT_TRUE(client1->BytesToSend.empty());
}

// A steady flow must not allocate per delivery: a taken burst leaves the queue its buffer, a taker's
// own buffer is traded with the queue, and only a backlog beyond the kept room is handed over whole.
TEST_F(HubTest, TakingTheQueueLeavesRoomForTheNextDeliveries) {
  auto com = AddSlot(stComPort);
  auto client = AddSlot(stTCPClient);
  struct Case {
    size_t burst;
    bool queueKeepsItsBuffer;
  } const cases[] = {{1, true}, {1000, true}, {kKeptQueueRoom, true}, {kKeptQueueRoom + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.burst);
    const std::string burst(c.burst, 'b');
    DeliverBytes(*com, burst);
    const char* buffer = client->BytesToSend.data();
    EXPECT_EQ(TakeBytesToSend(*client), burst);
    EXPECT_TRUE(client->BytesToSend.empty());
    EXPECT_FALSE(client->HasDataFromOthers);
    DeliverBytes(*com, burst);
    EXPECT_EQ(client->BytesToSend.data() == buffer, c.queueKeepsItsBuffer);
    EXPECT_EQ(TakeBytesToSend(*client), burst);
  }

  ByteString mine(4096, 'm');
  const char* mineBuffer = mine.data();
  const std::string queued(100, 'a');  // beyond the string's inner room
  DeliverBytes(*com, queued);
  const char* queueBuffer = client->BytesToSend.data();
  // This overload trades buffers: the caller receives the queue's buffer without a copy, and its
  // own 4096-byte buffer, emptied, becomes the queue.
  TakeBytesToSend(*client, mine);
  EXPECT_EQ(mine, queued);
  EXPECT_EQ(mine.data(), queueBuffer) << "the queue's buffer is handed over, not copied";
  EXPECT_FALSE(client->HasDataFromOthers);
  // 4000 bytes fit the 4096-byte buffer that was traded in, so the queue keeps that buffer's
  // address.
  DeliverBytes(*com, std::string(4000, 'q'));
  EXPECT_EQ(client->BytesToSend.data(), mineBuffer) << "the taker's emptied buffer became the queue";
  TakeBytesToSend(*client, mine);
  EXPECT_EQ(mine, std::string(4000, 'q'));
}

// Only deliveries from the COM port are stamped: after a client delivers, both the port's
// LastDataFromOthersMillis and the client's LastDataSelfMillis stay 0.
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
  // RemoveSlot returns true only when the slot was in the list, so a second removal of the same
  // slot reports false.
  ASSERT_TRUE(RemoveSlot(*hub, a.get()));
  EXPECT_FALSE(RemoveSlot(*hub, a.get()));
  ASSERT_EQ(hub->Connections.size(), 2u);
  EXPECT_EQ((*hub->Connections.Get())[1], b) << "later entries move up, keeping their order";
  DeliverBytes(*com, "after");
  EXPECT_TRUE(a->BytesToSend.empty());
  EXPECT_EQ(b->BytesToSend, "after");
  // The slot was created for this hub but is no longer in its list, and FindHubOfSlot no longer
  // finds it.
  EXPECT_EQ(FindHubOfSlot(hubs, a.get()), nullptr);
}

// Deliveries skip server slots: 100 000 bytes from the port leave its queue empty and its flag
// clear.
TEST_F(HubTest, ServerSlotQueueStaysEmpty) {
  auto com = AddSlot(stComPort);
  auto server = AddSlot(stTCPServer);
  for (int i = 0; i < 100; ++i) DeliverBytes(*com, std::string(1000, 'x'));
  EXPECT_TRUE(server->BytesToSend.empty());
  EXPECT_FALSE(server->HasDataFromOthers);
}

// DeliverSettingsReport returns true only when the text differs from the stored one. An equal
// report at 1050 leaves the sent flag, the waiting flag and the stamp of 1000 untouched. A changed
// report clears latestLocalportSettingsSent, so the session sends it again, and restamps it at
// 1050.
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

// Stamps are read before the clock, so a plain modulo-2^32 difference is the elapsed time wherever the
// counter stands; a stamp never set counts as long ago.
TEST(TickTest, ElapsedTimeAtEveryPointOfTheCounter) {
  struct Case {
    uint32_t stamp, now, elapsed;
  };
  // From 0xFFFFFFF0 to 0x10 the counter wraps, and 0x10 - 0xFFFFFFF0 modulo 2^32 is 0x20. From 5
  // to 0x80000010 the difference 0x8000000B is more than half the range and still counts as
  // elapsed. kNeverStamped gives UINT32_MAX whatever the reading.
  for (const Case& c : {Case{0x7FFFFFF0u, 0x80000010u, 0x20u}, Case{0x80000000u, 0x80000000u, 0u},
                        Case{0x00000005u, 0x80000010u, 0x8000000Bu}, Case{0xFFFFFFF0u, 0x00000010u, 0x20u},
                        Case{0xFFFFFFFFu, 0xFFFFFFFFu, 0u}, Case{kNeverStamped, 0x80000000u, UINT32_MAX},
                        Case{kNeverStamped, 0x00000003u, UINT32_MAX}, Case{kNeverStamped, 0xFFFFFFF0u, UINT32_MAX}}) {
    SCOPED_TRACE(testing::Message() << std::hex << "stamp " << c.stamp << " now " << c.now);
    EXPECT_EQ(TicksSinceStamp(c.stamp, c.now), c.elapsed);
  }
  EXPECT_NE(StampOf(0), kNeverStamped) << "a reading of 0 must not look like no stamp at all";
  // StampOf moves a reading of 0 off kNeverStamped, so a stamp made at 0 and read at 0 counts 1
  // tick instead of 0. A reading of 0x80000000 passes through unchanged.
  EXPECT_EQ(TicksSinceStamp(StampOf(0), 0), 1u);
  EXPECT_EQ(StampOf(0x80000000u), 0x80000000u);
}

// The count is atomic because deliveries on other threads may call Wake.
struct CountingWaker : SlotWaker {
  void Wake() noexcept override { ++wakes; }
  std::atomic<int> wakes{0};
};

// A worker is woken when something is queued for it that it does not know of yet, and when its queue
// has just grown to a bulk flow's size; more bytes for a queue it is already timing are no news.
TEST_F(HubTest, DeliveryWakesTheReceiverWhenItIsNews) {
  auto com = AddSlot(stComPort);
  auto client = AddSlot(stTCPClient);
  auto waker = std::make_shared<CountingWaker>();
  InstallSlotWaker(*client, waker);
  DeliverBytes(*com, "a");
  EXPECT_EQ(waker->wakes, 1);
  DeliverBytes(*com, "b");
  EXPECT_EQ(waker->wakes, 1);
  DeliverSettingsReport(*com, "r");
  EXPECT_EQ(waker->wakes, 2);
  // "a" wakes (1), "b" does not, and the report wakes (2). The 2 + (kBulkQueueBytes - 3) bytes
  // leave the queue one byte short of kBulkQueueBytes, so no wake; "d" brings it to exactly
  // kBulkQueueBytes and wakes (3). The report adds nothing to the queue, as the take of
  // kBulkQueueBytes + 1 shows.
  DeliverBytes(*com, ByteString(kBulkQueueBytes - 3, 'c'));
  EXPECT_EQ(waker->wakes, 2);
  DeliverBytes(*com, "d");
  EXPECT_EQ(waker->wakes, 3);
  DeliverBytes(*com, "e");
  EXPECT_EQ(waker->wakes, 3);
  EXPECT_EQ(TakeBytesToSend(*client).size(), kBulkQueueBytes + 1);
  // After a take the queue is empty, so the next byte is news again.
  DeliverBytes(*com, "f");
  EXPECT_EQ(waker->wakes, 4);
  // A removed waker is not called, even for a delivery into an emptied queue.
  RemoveSlotWaker(*client, waker.get());
  TakeBytesToSend(*client);
  DeliverBytes(*com, "g");
  EXPECT_EQ(waker->wakes, 4);
}

// A worker that ends after its slot was restarted removes only its own waker, not its successor's.
TEST_F(HubTest, RemovingAWakerLeavesASuccessorsWakerInPlace) {
  auto com = AddSlot(stComPort);
  auto client = AddSlot(stTCPClient);
  auto oldWorker = std::make_shared<CountingWaker>();
  auto newWorker = std::make_shared<CountingWaker>();
  InstallSlotWaker(*client, oldWorker);
  InstallSlotWaker(*client, newWorker);
  // Removal names the waker to remove, so the newer waker installed after it stays in place and is
  // woken.
  RemoveSlotWaker(*client, oldWorker.get());
  DeliverBytes(*com, "a");
  EXPECT_EQ(newWorker->wakes, 1);
  EXPECT_EQ(oldWorker->wakes, 0);
}

// The first batch is the due settings report, with " Force=true" appended while forceTunnelSetup
// is set; that flag is then cleared. Later calls return an empty string while the queue they took
// sits whole in backlog.bytes, and the caller sends it in pieces by advancing backlog.at.
TEST_F(HubTest, SendBatchTakesTheDueSettingsFirstThenTheQueueInPieces) {
  auto com = AddSlot(stComPort);
  auto client = AddSlot(stTCPClient);
  DeliverBytes(*com, "0123456789");
  DeliverSettingsReport(*com, "PortOpened: True, Speed=9600");
  client->forceTunnelSetup = true;

  SendBacklog backlog;
  EXPECT_EQ(TakeSendBatch(*client, backlog, 4), "PortOpened: True, Speed=9600 Force=true");
  EXPECT_FALSE(client->forceTunnelSetup) << "the forced set-up is asked for once";
  EXPECT_TRUE(client->HasDataFromOthers) << "the bytes still wait";
  EXPECT_EQ(backlog.Left(), 0u);

  std::string sent;
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_EQ(TakeSendBatch(*client, backlog, 4), "");
    EXPECT_EQ(backlog.bytes, "0123456789") << "the queue is taken once, never shifted";
    const size_t take = std::min<size_t>(backlog.Left(), 4);
    sent.append(backlog.bytes, backlog.at, take);
    backlog.at += take;
    // Ten bytes in pieces of 4 go out as 4, 4 and 2. The flag is still set after passes 0 and 1
    // and clear after pass 2, which sends the last 2 bytes.
    EXPECT_EQ(client->HasDataFromOthers.load(), pass < 2) << "pass " << pass;
  }
  EXPECT_EQ(sent, "0123456789");

  // After an authorization the settings go out again, without a second " Force=true".
  MarkSettingsDue(*client);
  EXPECT_TRUE(client->HasDataFromOthers);
  // SendWaiting reports the due report before the batch and nothing once it is taken.
  EXPECT_TRUE(SendWaiting(*client));
  EXPECT_EQ(TakeSendBatch(*client, backlog, 4), "PortOpened: True, Speed=9600");
  EXPECT_FALSE(SendWaiting(*client));
}

TEST_F(HubTest, BoundedQueueKeepsTheNewestBytesAndCountsTheRest) {
  auto com = AddSlot(stComPort);
  auto client = AddSlot(stTCPClient);
  DeliverBytes(*com, "abcdef");
  SetQueueBound(*client, 4);
  EXPECT_EQ(client->BytesToSend, "cdef");
  DeliverBytes(*com, "gh");
  EXPECT_EQ(client->BytesToSend, "efgh");
  DeliverBytes(*com, "0123456789");  // one delivery larger than the bound
  EXPECT_EQ(client->BytesToSend, "6789");
  // 2 for "ab" when the bound is set, 2 for "cd" when "gh" arrives, and 10 when the 10-byte
  // delivery pushes out all of "efgh" plus its own first 6 bytes. Taking the count resets it to 0.
  EXPECT_EQ(TakeDroppedByteCount(*client), 2u + 2u + 10u);
  EXPECT_EQ(TakeDroppedByteCount(*client), 0u);

  // A bound of 0 lifts the limit, so the 4 + 100 bytes all stay. TrimBytesToSend keeps the newest
  // 10 and returns the 94 it removed.
  SetQueueBound(*client, 0);
  DeliverBytes(*com, std::string(100, 'x'));
  EXPECT_EQ(client->BytesToSend.size(), 104u);
  EXPECT_EQ(TrimBytesToSend(*client, 10), 94u);
  EXPECT_EQ(client->BytesToSend, std::string(10, 'x'));
  EXPECT_EQ(com->BytesToSend, "") << "the bound is the receiver's own";
}

// A snapshot of the slot list stays whole while the list changes; the list keeps its order.
TEST_F(HubTest, SlotListSnapshotOutlivesChanges) {
  auto a = AddSlot(stComPort);
  auto b = AddSlot(stTCPClient);
  const SlotList::Snapshot before = hub->Connections.Get();
  std::weak_ptr<TConnection> weakA = a;
  RemoveSlot(*hub, a.get());
  a.reset();
  auto c = AddSlot(stTCPClient);
  ASSERT_EQ(before->size(), 2u);
  EXPECT_FALSE(weakA.expired()) << "an old snapshot keeps its slots alive";
  EXPECT_EQ((*before)[1], b);
  const auto after = hub->Connections.Get();
  ASSERT_EQ(after->size(), 2u);
  EXPECT_EQ((*after)[0], b);
  EXPECT_EQ((*after)[1], c);
  hub->Connections.Clear();
  EXPECT_EQ(hub->Connections.size(), 0u);
}

// Slots are added, removed and freed while two slots deliver without pause (ASan and TSan).
TEST_F(HubTest, SlotsChangeWhileBytesFlow) {
  auto com = AddSlot(stComPort);
  auto client = AddSlot(stTCPClient);
  std::atomic<bool> done{false};
  std::atomic<int> fromComCount{0}, fromClientCount{0};
  std::thread fromCom([&] {
    for (; !done; ++fromComCount) DeliverBytes(*com, "c");
  });
  std::thread fromClient([&] {
    for (; !done; ++fromClientCount) DeliverBytes(*client, "k");
  });
  // The changes begin once both deliver, and go on for a while after each has delivered again.
  ASSERT_TRUE(test::WaitUntil([&] { return fromComCount > 0 && fromClientCount > 0; }));
  // Runs at least 300 rounds, and until each thread has delivered 1000 times, so the list changes
  // overlap many real deliveries.
  for (int round = 0; round < 300 || fromComCount < 1000 || fromClientCount < 1000; ++round) {
    auto extra = AddSlot(round % 2 ? stTCPClient : stComPort);
    auto waker = std::make_shared<CountingWaker>();
    InstallSlotWaker(*extra, waker);
    TakeBytesToSend(*com);
    RemoveSlot(*hub, extra.get());
    RemoveSlotWaker(*extra, waker.get());
  }
  done = true;
  fromCom.join();
  fromClient.join();
  EXPECT_EQ(hub->Connections.size(), 2u);
  // The client's queue holds bytes from the port, so delivery went on through all the list
  // changes.
  EXPECT_NE(TakeBytesToSend(*client).find('c'), std::string::npos);
}

// Two slots that deliver at the same moment, while a third drains, all finish (run under TSan).
TEST_F(HubTest, ConcurrentDeliverersComplete) {
  auto com = AddSlot(stComPort);
  auto client = AddSlot(stTCPClient);
  auto other = AddSlot(stTCPClient);
  constexpr int kRounds = 20000;
  std::atomic<bool> done{false};
  std::string drained;

  std::thread fromCom([&] {
    for (int i = 0; i < kRounds; ++i) DeliverBytes(*com, "c");
  });
  std::thread fromClient([&] {
    for (int i = 0; i < kRounds; ++i) DeliverBytes(*client, "k");
  });
  std::thread drain([&] {
    while (!done) drained += TakeBytesToSend(*other);
    // A last take after done is seen collects bytes queued after the loop's final take.
    drained += TakeBytesToSend(*other);
  });
  fromCom.join();
  fromClient.join();
  done = true;
  drain.join();

  // No byte is lost: the third slot gets all 2 × 20000 bytes, and each deliverer gets all 20000 of
  // the other's.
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
  // workerCopy was the last owner of the slot, and it went out of scope with the block.
  EXPECT_TRUE(weakSlot.expired());
}

}  // namespace
}  // namespace orv
