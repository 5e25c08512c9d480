/*
 * Runs a TComPortThread against a ScriptedPort whose shared ScriptedPortState the test both
 * scripts and inspects. It checks how the worker opens the port, turns settings replies into the
 * slot's status and a settings report for the tunnel's other slots, passes received data on, and
 * writes bytes that other slots queued. The fixture builds hub 2 with the COM port slot at
 * kComFrame, and tests add other slots before Start. Stop in the destructor ends the worker before
 * the slots, sink and clock it uses go away. Each test that moves time emplaces the manual clock
 * before Start.
 */
#include "serial/ComPortThread.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/notifications.h"
#include "core/trafficMonU.h"
#include "scripted_port.h"
#include "support/test_support.h"

namespace orv {
namespace {

using test::FromHex;
using test::ScriptedPort;
using test::ScriptedPortState;
using test::WaitUntil;

// The sink counts posts by frame, so the COM port slot's notifications are looked up by kComFrame.
// AddOther gives other slots kOtherFrame by default.
constexpr uint32_t kComFrame = 10;
constexpr uint32_t kOtherFrame = 20;
// The scripted port answers with this state while it opens, which the tests expect to turn into
// c0mPOrtNotOpenedByApp and kClosedReport.
const std::string kClosedState = FromHex(
    "610260"
    "610300"
    "611080250000"
    "6111080000");  // 9600 8N1, closed
// Each report's length is counted in the COM slot's BytesRead. For example, after a closed report
// and then an open one, BytesRead is kClosedReport.size() + kOpenReport.size().
const ByteString kClosedReport = "PortOpened: False, Speed=9600, DataBits=8, Parity=none, StopBits=1";
const ByteString kOpenReport = "PortOpened: True, Speed=9600, DataBits=8, Parity=none, StopBits=1";

class ComPortThreadTest : public ::testing::Test {
 protected:
  // Logging is switched on and the pending text is drained, so Log only sees this test's lines.
  // Hub id 2 is the "Tunnel 2" in the expected log lines.
  ComPortThreadTest() {
    LogEnabled = true;
    TakePendingLogText();
    hub->hubId = 2;
    AppendSlot(*hub, com);
    com->PortName.Set("CNCB5");
    state->currentState = kClosedState;
  }
  // Stop comes first, so the worker can no longer post or log while logging is switched off and
  // drained.
  ~ComPortThreadTest() override {
    Stop();
    LogEnabled = false;
    TakePendingLogText();
  }

  // The new slot joins the same hub as the COM port slot, so the worker treats it as one of the
  // tunnel's other slots.
  PConnectionInfo AddOther(TSlotType kind = stTCPClient, uint32_t frame = kOtherFrame) {
    auto slot = NewConnection(kind, hub, frame);
    AppendSlot(*hub, slot);
    return slot;
  }
  // The factory lambda holds the shared state, so every port the worker makes during retries is
  // driven by the same script. The current value of timing is passed, so tests change timing
  // before calling Start.
  void Start() {
    thread = TComPortThread::Create(
        com, [s = state] { return std::make_unique<ScriptedPort>(s); }, timing);
  }
  // Does nothing without a worker. reset() makes the destructor's second call a no-op after a test
  // has already stopped the worker.
  void Stop() {
    if (!thread) return;
    thread->Terminate();
    EXPECT_TRUE(thread->WaitForEnd(std::chrono::seconds(20)));
    thread.reset();
  }
  // The tests treat "watching" as the point where Open, and the settings event raised inside it,
  // has run to its end.
  bool WaitOpen() {
    return WaitUntil([&] { return state->Get(&ScriptedPortState::watching); });
  }
  // The log so far, kept for the whole test.
  const std::string& Log() {
    // TakePendingLogText drains the text, so it is added to the member string. Otherwise lines
    // read by one call would be lost to the next.
    log += TakePendingLogText();
    return log;
  }
  int LogCount(const std::string& text) {
    int n = 0;
    // Log() is refreshed only for the first find. Restarting at at + 1 also counts overlapping
    // matches.
    for (size_t at = Log().find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // The worker changes BytesToSend concurrently, so it is copied under the slot's lock.
  ByteString QueueOf(TConnection& slot) {
    std::lock_guard lock(slot.BytesCriticalSection);
    return slot.BytesToSend;
  }
  ByteString ReportOf(TConnection& slot) {
    std::lock_guard lock(slot.BytesCriticalSection);
    return slot.latestLocalportSettingsString;
  }

  test::RecordingSink sink;
  std::optional<test::ManualClock> clock;  // set by tests that move time themselves; outlives the worker
  std::vector<PHubInfo> hubs;
  PHubInfo hub = NewHub(hubs, 1);
  PConnectionInfo com = NewConnection(stComPort, hub, kComFrame);
  std::shared_ptr<ScriptedPortState> state = std::make_shared<ScriptedPortState>();
  // Every test that needs other values changes these fields before Start.
  ComPortTimings timing{50, 30, 1 << 20};
  std::shared_ptr<TComPortThread> thread;
  std::string log;
};

// Two settings events each set a status and post WM_SLOT_STATUS and WM_SLOT_BYTES_READ once. Stop
// ends in c0mPOrtClosed, with the status post last and exactly one close.
TEST_F(ComPortThreadTest, StatusFollowsTheApplicationSideAndEndsClosed) {
  auto other = AddOther();
  Start();
  ASSERT_TRUE(WaitOpen());
  EXPECT_EQ(state->Get(&ScriptedPortState::openedNames), std::vector<std::string>{"CNCB5"});
  // The current-state reply arrives during Open: the application's port is not open.
  ASSERT_TRUE(WaitUntil([&] { return com->comportStatus == c0mPOrtNotOpenedByApp; }));
  EXPECT_EQ(ReportOf(*other), kClosedReport);
  EXPECT_EQ(sink.Count(kComFrame, WM_SLOT_STATUS), 1);
  EXPECT_EQ(sink.Count(kComFrame, WM_SLOT_BYTES_READ), 1);

  // Receive returns once the scripted bytes have been handled, so the checks below can read the
  // results without waiting.
  ASSERT_TRUE(state->Receive(FromHex("6103F0")));
  EXPECT_EQ(com->comportStatus, c0mPortOpened);
  EXPECT_EQ(ReportOf(*other), kOpenReport);
  EXPECT_EQ(com->BytesRead, kClosedReport.size() + kOpenReport.size());
  EXPECT_EQ(sink.Count(kComFrame, WM_SLOT_STATUS), 2);
  EXPECT_EQ(sink.Count(kComFrame, WM_SLOT_BYTES_READ), 2);
  {
    std::lock_guard lock(other->BytesCriticalSection);
    // A new report leaves the report unsent and raises HasDataFromOthers, so the other slot's
    // session sends it.
    EXPECT_FALSE(other->latestLocalportSettingsSent);
    EXPECT_TRUE(other->HasDataFromOthers);
  }
  // The ": " prefix and trailing newline make each count match whole log lines only.
  EXPECT_EQ(LogCount(": CommunicationPropsChanged: " + kClosedReport + "\n"), 1);
  EXPECT_EQ(LogCount(": CommunicationPropsChanged: " + kOpenReport + "\n"), 1);

  Stop();
  EXPECT_EQ(com->comportStatus, c0mPOrtClosed);
  EXPECT_EQ(sink.Posts().back(), std::make_pair(kComFrame, WM_SLOT_STATUS));
  EXPECT_EQ(state->Get(&ScriptedPortState::closes), 1);
}

// An unchanged report still posts the status again and adds its length to BytesRead, but it leaves
// the other slot's flags alone and logs nothing.
TEST_F(ComPortThreadTest, RepeatedSettingsCountAgainButChangeNoSlotAndLogNothing) {
  auto other = AddOther();
  Start();
  ASSERT_TRUE(WaitOpen());  // the settings event raised inside Open has run to its end
  {
    std::lock_guard lock(other->BytesCriticalSection);
    // Both flags are set to the reverse of what a changed report would leave, so any change to the
    // slot would show.
    other->latestLocalportSettingsSent = true;  // the relay session has sent it
    other->HasDataFromOthers = false;
  }
  ASSERT_TRUE(state->Receive(FromHex("610300")));  // the same closed state again
  EXPECT_EQ(sink.Count(kComFrame, WM_SLOT_STATUS), 2);
  EXPECT_EQ(com->BytesRead, 2 * kClosedReport.size());
  std::lock_guard lock(other->BytesCriticalSection);
  EXPECT_TRUE(other->latestLocalportSettingsSent);
  EXPECT_FALSE(other->HasDataFromOthers);
  EXPECT_EQ(LogCount("CommunicationPropsChanged"), 1);
}

// The chunk has five bytes and each other slot gets four, whatever its kind. BytesRead grows by
// four, the delivered size, and one bytes-read post follows.
TEST_F(ComPortThreadTest, ReceivedDataGoesToEveryOtherSlot) {
  auto client = AddOther(stTCPClient, 20);
  auto secondCom = AddOther(stComPort, 30);
  Start();
  ASSERT_TRUE(WaitOpen());
  sink.Clear();
  ASSERT_TRUE(state->Receive(FromHex("0161004200")));
  EXPECT_EQ(QueueOf(*client), FromHex("01614200"));
  EXPECT_EQ(QueueOf(*secondCom), FromHex("01614200"));
  EXPECT_TRUE(client->HasDataFromOthers);
  EXPECT_EQ(com->BytesRead, kClosedReport.size() + 4);
  EXPECT_EQ(sink.Count(kComFrame, WM_SLOT_BYTES_READ), 1);
  // The read log line is "Tunnel <hubId> port <PortName> R <hex>".
  EXPECT_EQ(LogCount("Tunnel 2 port CNCB5 R 01614200\n"), 1);
  EXPECT_NE(com->LastDataSelfMillis.load(), 0u);
}

// Without another slot the status and counts still change, but no CommunicationPropsChanged line
// is logged. The two trailing data bytes are counted and logged as R.
TEST_F(ComPortThreadTest, OneSlotTunnelCountsAndLogsButDeliversNothing) {
  Start();
  ASSERT_TRUE(WaitOpen());
  ASSERT_TRUE(state->Receive(FromHex("6103F04142")));
  EXPECT_EQ(com->comportStatus, c0mPortOpened);
  EXPECT_EQ(com->BytesRead, kClosedReport.size() + kOpenReport.size() + 2);
  EXPECT_EQ(LogCount("R 4142\n"), 1);
  EXPECT_EQ(LogCount("CommunicationPropsChanged"), 0);
}

// Deliveries at 1000, 1010 and 1020 leave the stamp at 1020. At 1000 + quietMs no write has
// happened. At 1020 + quietMs + 1 all eight bytes go out in one write.
TEST_F(ComPortThreadTest, BurstFromAnotherSlotIsWrittenInOneWriteAfterTheQuietTime) {
  // The test moves the clock, so the deliveries fall inside the quiet time however slowly this thread runs.
  clock.emplace(1000);
  auto sender = AddOther(stComPort, 30);  // a COM port slot stamps the time of its delivery
  Start();
  ASSERT_TRUE(WaitOpen());
  sink.Clear();
  DeliverBytes(*sender, "abc");
  clock->Advance(10);
  DeliverBytes(*sender, "def");
  clock->Advance(10);
  DeliverBytes(*sender, FromHex("6100"));
  // Only a COM port slot sender stamps LastDataFromOthersMillis, here with the clock value at its
  // last delivery.
  const uint32_t lastQueued = com->LastDataFromOthersMillis.load();
  EXPECT_EQ(lastQueued, 1020u);
  // Not more than the quiet time since even the first delivery: nothing may be written yet.
  clock->Set(1000 + timing.quietMs);
  EXPECT_FALSE(
      WaitUntil([&] { return !state->Get(&ScriptedPortState::writes).empty(); }, std::chrono::milliseconds(200)));
  clock->Set(lastQueued + timing.quietMs + 1);
  ASSERT_TRUE(WaitUntil([&] { return !state->Get(&ScriptedPortState::writes).empty(); }));
  const auto writes = state->Get(&ScriptedPortState::writes);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].bytes, "abcdef" + FromHex("6100"));
  // The write happened strictly more than quietMs after the last stamp.
  EXPECT_GT(TicksSince(lastQueued, writes[0].tick), timing.quietMs);
  EXPECT_TRUE(WaitUntil([&] { return com->BytesWritten == 8; }));
  EXPECT_TRUE(WaitUntil([&] { return sink.Count(kComFrame, WM_SLOT_BYTES_WRITTEN) == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return LogCount("Tunnel 2 port CNCB5 W 6162636465666100\n") == 1; }));
  // After the write the flag is cleared and the queue is emptied.
  EXPECT_FALSE(com->HasDataFromOthers);
  EXPECT_EQ(QueueOf(*com), "");
}

// The clock is frozen and quietMs is huge, so the only thing that can start a write is the queue
// reaching kBulkQueueBytes.
TEST_F(ComPortThreadTest, ABulkFlowFromAnotherSlotIsWrittenBeforeAnyPause) {
  clock.emplace(1000);      // stands still: the flow never pauses for the quiet time
  timing.quietMs = 600000;  // nor does the worker look again on its own: only the bulk size's wake-up moves it
  auto sender = AddOther(stComPort, 30);
  Start();
  ASSERT_TRUE(WaitOpen());
  const ByteString piece(4096, 'b');
  ByteString sent;
  // The loop adds a piece only while the total stays below the bulk size, so it ends just short of
  // it. The next piece crosses it.
  while (sent.size() + piece.size() < kBulkQueueBytes) {
    DeliverBytes(*sender, piece);
    sent += piece;
  }
  EXPECT_FALSE(
      WaitUntil([&] { return !state->Get(&ScriptedPortState::writes).empty(); }, std::chrono::milliseconds(200)))
      << "short of the bulk size a queue still waits for the pause";
  DeliverBytes(*sender, piece);
  sent += piece;
  ASSERT_TRUE(WaitUntil([&] { return !state->Get(&ScriptedPortState::writes).empty(); }));
  const auto writes = state->Get(&ScriptedPortState::writes);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].bytes, sent);
  // The write happened at tick 1000, with no time passed, so the bulk size alone started it.
  EXPECT_EQ(writes[0].tick, 1000u);
}

// Wherever the 32-bit tick counter stands, and across its wrap, relay data (which carries no stamp) is
// written at once and a COM port slot's burst waits exactly its quiet time.
class ComPortThreadClockTest : public ComPortThreadTest, public ::testing::WithParamInterface<uint32_t> {};

// A client slot does not stamp, so even with a quietMs of 60000 the bytes are written without
// waiting, at every tick value.
TEST_P(ComPortThreadClockTest, DataFromARelaySessionIsWrittenWithoutWaiting) {
  clock.emplace(GetParam());
  auto client = AddOther();
  timing.quietMs = 60000;  // a client slot leaves the stamp alone, so the last one (none) counts
  Start();
  ASSERT_TRUE(WaitOpen());
  DeliverBytes(*client, "xyz");
  ASSERT_TRUE(WaitUntil([&] { return !state->Get(&ScriptedPortState::writes).empty(); }));
  EXPECT_EQ(state->Get(&ScriptedPortState::writes)[0].bytes, "xyz");
}

// Advancing by exactly quietMs still holds the burst back. One more tick releases it, so the wait
// must be strictly longer than quietMs, even across a wrap.
TEST_P(ComPortThreadClockTest, BurstFromAComPortSlotWaitsItsQuietTime) {
  clock.emplace(GetParam());
  auto sender = AddOther(stComPort, 30);
  Start();
  ASSERT_TRUE(WaitOpen());
  DeliverBytes(*sender, "burst");
  clock->Advance(timing.quietMs);
  EXPECT_FALSE(
      WaitUntil([&] { return !state->Get(&ScriptedPortState::writes).empty(); }, std::chrono::milliseconds(200)));
  clock->Advance(1);
  ASSERT_TRUE(WaitUntil([&] { return !state->Get(&ScriptedPortState::writes).empty(); }));
  EXPECT_EQ(state->Get(&ScriptedPortState::writes)[0].bytes, "burst");
}

// The start values sit just below and at 2^31, just below 2^32, and near zero. ByTickValue names
// each instance after its value.
INSTANTIATE_TEST_SUITE_P(TickCounter, ComPortThreadClockTest,
                         ::testing::Values(0x7FFFFFF0u, 0x80000000u, 0xFFFFFFF0u, 0xFFFFFFFFu - 10u, 5u),
                         test::ByTickValue());

// An empty delivery raises HasDataFromOthers with nothing queued. The worker clears the flag
// without writing, posting or logging.
TEST_F(ComPortThreadTest, FlagWithEmptyQueueIsClearedWithoutWriting) {
  auto sender = AddOther(stComPort, 30);
  timing.quietMs = 5;
  Start();
  ASSERT_TRUE(WaitOpen());
  sink.Clear();
  DeliverBytes(*sender, "");  // announces data of length zero
  ASSERT_TRUE(WaitUntil([&] { return !com->HasDataFromOthers; }));
  // A later real burst is written, and only it: the empty one left no trace.
  DeliverBytes(*sender, "z");
  ASSERT_TRUE(WaitUntil([&] { return !state->Get(&ScriptedPortState::writes).empty(); }));
  EXPECT_EQ(state->Get(&ScriptedPortState::writes).size(), 1u);
  EXPECT_TRUE(WaitUntil([&] { return sink.Count(kComFrame, WM_SLOT_BYTES_WRITTEN) == 1; }));
  // The line of the write follows its notification; a line for the empty burst would come before it.
  EXPECT_TRUE(WaitUntil([&] { return LogCount(" W 7A\n") == 1; }));
  // Only one W line exists in the whole log, so the empty burst logged nothing.
  EXPECT_EQ(LogCount(" W "), 1);
}

// With two scripted failures the third open attempt succeeds, after two logged open errors. Bytes
// queued before Start are written once the port is open.
TEST_F(ComPortThreadTest, OpenIsRetriedAndQueuedBytesAreWrittenAfterOpen) {
  state->openFailures = 2;
  auto client = AddOther();
  DeliverBytes(*client, "queued while closed");
  Start();
  ASSERT_TRUE(WaitOpen());
  EXPECT_EQ(state->Get(&ScriptedPortState::openAttempts), 3);
  EXPECT_EQ(LogCount("Tunnel 2 port CNCB5 Comport open error: " + state->openError + "\n"), 2);
  ASSERT_TRUE(WaitUntil([&] { return !state->Get(&ScriptedPortState::writes).empty(); }));
  EXPECT_EQ(state->Get(&ScriptedPortState::writes)[0].bytes, "queued while closed");
  // Each failure set the status and posted it; the first settings event after the open set it again.
  const auto posts = sink.Posts();
  int statusPosts = 0;
  // The bool comparison adds 0 or 1.
  for (const auto& p : posts) statusPosts += p == std::make_pair(kComFrame, WM_SLOT_STATUS);
  EXPECT_GE(statusPosts, 3);
  // The last status comes from the closed-state reply during the successful Open.
  EXPECT_EQ(com->comportStatus, c0mPOrtNotOpenedByApp);
}

// Sixteen bytes are queued and the limit is eight, so the oldest eight are dropped and "89abcdef"
// is kept.
TEST_F(ComPortThreadTest, QueueOfAPortThatCannotOpenIsBounded) {
  state->openFailures = 1000000;
  timing.maxQueuedWhileClosed = 8;
  timing.openRetryMs = 5;
  auto client = AddOther();
  DeliverBytes(*client, "0123456789abcdef");
  Start();
  ASSERT_TRUE(WaitUntil([&] { return QueueOf(*com) == "89abcdef"; }));
  // The line is written just after the queue is cut, so it may trail a little.
  EXPECT_TRUE(WaitUntil([&] { return LogCount("dropped 8 queued bytes") >= 1; }));
}

// With a retry interval of 600000 ms, a prompt end shows that Terminate wakes the retry wait. Only
// one open attempt is made, and the status ends as c0mPOrtClosed.
TEST_F(ComPortThreadTest, TerminateEndsPromptlyWhileWaitingToRetryTheOpen) {
  state->openFailures = 1000000;
  timing.openRetryMs = 600000;
  Start();
  ASSERT_TRUE(WaitUntil([&] { return com->comportStatus == c0mPortOpenError; }));
  thread->Terminate();
  // Far less than the retry interval: the wait is interrupted.
  EXPECT_TRUE(thread->WaitForEnd(std::chrono::seconds(20)));
  EXPECT_EQ(com->comportStatus, c0mPOrtClosed);
  EXPECT_EQ(state->Get(&ScriptedPortState::openAttempts), 1);
}

// Ending while waiting for quiet writes nothing, and the queued bytes stay in the slot.
TEST_F(ComPortThreadTest, TerminateEndsPromptlyWhileWaitingForQuiet) {
  timing.quietMs = 600000;
  auto sender = AddOther(stComPort, 30);
  Start();
  ASSERT_TRUE(WaitOpen());
  DeliverBytes(*sender, "never written");
  thread->Terminate();
  EXPECT_TRUE(thread->WaitForEnd(std::chrono::seconds(20)));
  EXPECT_TRUE(state->Get(&ScriptedPortState::writes).empty());
  EXPECT_EQ(QueueOf(*com), "never written");  // stays for the next start
}

TEST_F(ComPortThreadTest, FailedWriteIsLoggedAndTheLoopGoesOn) {
  auto client = AddOther();
  // The stamp, which a client slot leaves alone, is set 1000 ms back, so it is already older than
  // the quiet time and the write is not delayed.
  com->LastDataFromOthersMillis = GetTickMs() - 1000;
  state->failWrites = true;
  Start();
  ASSERT_TRUE(WaitOpen());
  DeliverBytes(*client, "lost");
  ASSERT_TRUE(WaitUntil([&] { return LogCount("Tunnel 2 port CNCB5 execute exception: write failed\n") == 1; }));
  {
    // The worker reads failWrites through the port, so it is changed under the state's mutex.
    std::lock_guard lock(state->mutex);
    state->failWrites = false;
  }
  DeliverBytes(*client, "next");
  ASSERT_TRUE(WaitUntil([&] { return !state->Get(&ScriptedPortState::writes).empty(); }));
  // The failed bytes are not retried: the first recorded write is "next".
  EXPECT_EQ(state->Get(&ScriptedPortState::writes)[0].bytes, "next");
  EXPECT_EQ(state->Get(&ScriptedPortState::openAttempts), 1);  // a failed write does not reopen
}

// A slot whose hub is gone still opens its port. But settings leave its status at c0mPortUnknown,
// and received data is cleared from the port without being counted.
TEST_F(ComPortThreadTest, WithoutATunnelInputIsDiscardedAndSettingsIgnored) {
  std::vector<PHubInfo> otherHubs;
  PConnectionInfo orphan;
  {
    // The slot is created inside a scope and the vector is cleared, which drops the hub, so Hub()
    // returns nullptr.
    PHubInfo gone = NewHub(otherHubs, 9);
    orphan = NewConnection(stComPort, gone, 40);
    otherHubs.clear();
  }
  ASSERT_EQ(orphan->Hub(), nullptr);
  orphan->PortName.Set("CNCB9");
  thread = TComPortThread::Create(
      orphan, [s = state] { return std::make_unique<ScriptedPort>(s); }, timing);
  ASSERT_TRUE(WaitOpen());
  EXPECT_EQ(orphan->comportStatus, c0mPortUnknown);  // the settings event during Open changed nothing
  ASSERT_TRUE(state->Receive("data"));
  EXPECT_EQ(state->Get(&ScriptedPortState::clears), 1);
  EXPECT_EQ(orphan->BytesRead, 0u);
}

// One row of the PortSettingsString table: the parity and stop-bits codes, and the texts expected
// for them.
struct SettingsTextCase {
  int32_t parity;
  int32_t stopBits;
  const char* parityText;
  const char* stopBitsText;
};

class PortSettingsStringTest : public ::testing::TestWithParam<SettingsTextCase> {};

// Parity 1 gives "odd" and 2 gives "even", and every other code listed gives "none". Stop bits 2
// gives "2", and every other code listed gives "1".
TEST_P(PortSettingsStringTest, ParityAndStopBitsTexts) {
  const auto& c = GetParam();
  EXPECT_EQ(PortSettingsString(true, 115200, 7, c.parity, c.stopBits),
            std::string("PortOpened: True, Speed=115200, DataBits=7, Parity=") + c.parityText +
                ", StopBits=" + c.stopBitsText);
}

INSTANTIATE_TEST_SUITE_P(Codes, PortSettingsStringTest,
                         ::testing::Values(SettingsTextCase{0, 0, "none", "1"}, SettingsTextCase{1, 1, "odd", "1"},
                                           SettingsTextCase{2, 2, "even", "2"}, SettingsTextCase{3, 0, "none", "1"},
                                           SettingsTextCase{4, 2, "none", "2"}, SettingsTextCase{9, 7, "none", "1"}));

TEST(PortSettingsStringTest2, ClosedPortExample) {
  EXPECT_EQ(PortSettingsString(false, 9600, 8, 0, 0),
            "PortOpened: False, Speed=9600, DataBits=8, Parity=none, StopBits=1");
}

// The port takes three bytes and then blocks until cancelled. Terminate cancels the write, so only
// "abc" is counted and logged, and the port is closed once.
TEST_F(ComPortThreadTest, TerminateEndsAWriteThePortDoesNotTake) {
  state->writeTakes = 3;
  state->writeWaitsForCancel = true;  // like a program that stops reading: the write would wait its time-out
  auto client = AddOther();
  com->LastDataFromOthersMillis = GetTickMs() - 1000;
  Start();
  ASSERT_TRUE(WaitOpen());
  DeliverBytes(*client, "abcdef");
  ASSERT_TRUE(WaitUntil([&] { return !state->Get(&ScriptedPortState::writes).empty(); }));
  thread->Terminate();
  ASSERT_TRUE(thread->WaitForEnd(std::chrono::seconds(20)));
  EXPECT_TRUE(state->Get(&ScriptedPortState::writesCancelled));
  EXPECT_EQ(com->comportStatus, c0mPOrtClosed);
  EXPECT_EQ(state->Get(&ScriptedPortState::closes), 1);
  EXPECT_EQ(com->BytesWritten, 3u);
  EXPECT_EQ(LogCount(" W 616263\n"), 1);
  EXPECT_EQ(LogCount(" W "), 1);
}

// One row of the short-write table: how many bytes the port takes, and the count and log lines
// expected.
struct ShortWriteCase {
  const char* name;
  int32_t takes;
  uint32_t wantWritten;
  // An empty wantLine means no W line is expected.
  const char* wantLine;  // the "W" line, or "" for none
  const char* wantIncomplete;
};

class ComPortThreadShortWriteTest : public ComPortThreadTest, public ::testing::WithParamInterface<ShortWriteCase> {};

// Only the bytes the port took are counted, posted and logged. The rest is reported as not written
// and is dropped from the queue.
TEST_P(ComPortThreadShortWriteTest, OnlyWhatThePortTookIsCountedAndLogged) {
  const auto& c = GetParam();
  state->writeTakes = c.takes;
  auto client = AddOther();
  com->LastDataFromOthersMillis = GetTickMs() - 1000;
  Start();
  ASSERT_TRUE(WaitOpen());
  sink.Clear();
  DeliverBytes(*client, "abcdef");
  // The line about the rest comes last.
  EXPECT_TRUE(WaitUntil([&] { return LogCount(c.wantIncomplete) == 1; })) << Log();
  EXPECT_EQ(com->BytesWritten, c.wantWritten);
  // A bytes-written post happens only when at least one byte was taken.
  EXPECT_EQ(sink.Count(kComFrame, WM_SLOT_BYTES_WRITTEN), c.wantWritten ? 1 : 0);
  EXPECT_EQ(LogCount(" W "), *c.wantLine ? 1 : 0);
  if (*c.wantLine) {
    EXPECT_EQ(LogCount(c.wantLine), 1);
  }
  EXPECT_EQ(QueueOf(*com), "");  // the rest is not written again later
}

INSTANTIATE_TEST_SUITE_P(
    Takes, ComPortThreadShortWriteTest,
    ::testing::Values(ShortWriteCase{"Part", 3, 3, " W 616263\n", "write incomplete: 3 bytes not written\n"},
                      ShortWriteCase{"Nothing", 0, 0, "", "write incomplete: 6 bytes not written\n"}),
    test::ByCaseName());

// Every test passes timings of its own, so the worker's defaults are pinned only here.
TEST(ComPortTimingTest, DefaultsAreTheWorkersTimeRules) {
  // A default-constructed ComPortTimings uses a 2000 ms open retry and a 30 ms quiet time.
  const ComPortTimings timing;
  EXPECT_EQ(timing.openRetryMs, 2000u);
  EXPECT_EQ(timing.quietMs, 30u);
}

}  // namespace
}  // namespace orv
