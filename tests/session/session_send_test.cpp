// The send pass and the idle work: line settings and queued bytes to the service, the keep-alive
// and the silence check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "core/trafficMonU.h"
#include "session_fixture.h"

namespace orv {
namespace {

using test::SessionUnit;
using ::testing::HasSubstr;

// One case: the stored port-settings report, whether the client asks for a forced tunnel setup,
// the text expected after the settings marker, and the force flag expected once the pass is done.
struct ForceCase {
  const char* name;
  const char* settings;
  bool force;
  const char* sent;
  bool forceAfter;
};

class ForceTest : public SessionUnit, public ::testing::WithParamInterface<ForceCase> {};

// Across the cases, " Force=true" is added to the sent text only when the report says the port is
// open and force is asked. The flag is cleared whenever that text goes out with it, even if the
// report already carried it. For a closed port the flag stays set for a later pass.
TEST_P(ForceTest, AppendsForceOnceToAnOpenPort) {
  const ForceCase& c = GetParam();
  auto session = AuthorizedSession();
  SetSettings(c.settings, false);
  client->HasDataFromOthers = true;
  client->forceTunnelSetup = c.force;
  session->SendPass();
  const test::WireMessage m = TakeWritten();
  EXPECT_EQ(m.type, 5);
  // Type-5 payloads start with 0x05 and a sub-marker: 0x02 for a settings report here, 0x01 for
  // queued data bytes.
  EXPECT_EQ(m.payload, std::string("\x05\x02", 2) + c.sent);
  EXPECT_EQ(client->forceTunnelSetup, c.forceAfter);
  // The settings fields are read under the same lock that guards the client's queued bytes.
  std::lock_guard lock(client->BytesCriticalSection);
  EXPECT_EQ(client->latestLocalportSettingsString, c.settings);  // the stored report stays as it was
  EXPECT_TRUE(client->latestLocalportSettingsSent);
}

// Cases are named by their first field through ByCaseName.
INSTANTIATE_TEST_SUITE_P(Cases, ForceTest,
                         ::testing::Values(ForceCase{"open_port", "PortOpened: True, Speed=9600", true,
                                                     "PortOpened: True, Speed=9600 Force=true", false},
                                           ForceCase{"already_forced", "PortOpened: True, Speed=9600 Force=true", true,
                                                     "PortOpened: True, Speed=9600 Force=true", false},
                                           ForceCase{"closed_port", "PortOpened: False, Speed=9600", true,
                                                     "PortOpened: False, Speed=9600", true},
                                           ForceCase{"not_asked", "PortOpened: True, Speed=9600", false,
                                                     "PortOpened: True, Speed=9600", false}),
                         test::ByCaseName());

// Each pass here sends one message, settings first. HasDataFromOthers stays set, so "xyz" leaves
// on the following pass.
TEST_F(SessionUnit, SettingsLeaveBeforeQueuedBytesInPassesOfTheirOwn) {
  auto session = AuthorizedSession();
  SetSettings("PortOpened: True", false);
  DeliverBytes(*com, "xyz");
  session->SendPass();
  EXPECT_EQ(TakeWritten().payload, "\x05\x02PortOpened: True");
  EXPECT_TRUE(client->HasDataFromOthers);
  session->SendPass();
  EXPECT_EQ(TakeWritten().payload, "\x05\x01xyz");
  EXPECT_FALSE(client->HasDataFromOthers);

  client->HasDataFromOthers = true;  // set with nothing queued: cleared, nothing sent
  session->SendPass();
  EXPECT_TRUE(link->wire->written.empty());
  EXPECT_FALSE(client->HasDataFromOthers);
}

// The 70000 bytes exceed one message. The first pass sends kMaxDataPerMessage of them, and the
// second sends the rest of what the first pass took. "tail", queued between them, waits for the
// third pass.
TEST_F(SessionUnit, QueueLargerThanOneMessageLeavesInSeveral) {
  auto session = AuthorizedSession();
  ByteString bytes(70000, '\0');
  // i * 7 truncated to a char gives a varied pattern, so a shifted or reordered split fails the
  // comparison.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  DeliverBytes(*com, bytes);
  session->SendPass();
  EXPECT_TRUE(client->HasDataFromOthers);
  DeliverBytes(*com, "tail");  // queued meanwhile: goes after what was taken before
  session->SendPass();
  EXPECT_TRUE(client->HasDataFromOthers);
  session->SendPass();
  EXPECT_FALSE(client->HasDataFromOthers);
  const test::WireMessage first = TakeWritten(), second = TakeWritten(), third = TakeWritten();
  EXPECT_EQ(first.payload.size(), 2 + kMaxDataPerMessage);
  EXPECT_EQ(first.payload.substr(2) + second.payload.substr(2), bytes);
  EXPECT_EQ(second.payload.substr(0, 2), "\x05\x01");
  EXPECT_EQ(third.payload, "\x05\x01tail");
  EXPECT_TRUE(link->wire->written.empty());
}

// lastActivity is set to now so the silence check stays quiet. At 59999 ms since
// LastDataSelfMillis nothing is sent. At 60000 an empty type-2 message goes out and
// LastDataSelfMillis is restamped to 100000.
TEST_F(SessionUnit, IdleWorkSendsAKeepAliveAfterTheQuietPeriod) {
  test::ManualClock clock(100000);
  auto session = AuthorizedSession();
  session->lastActivity = 100000;
  client->LastDataSelfMillis = 100000 - 59999;
  session->IdleWork();
  EXPECT_TRUE(link->wire->written.empty());

  client->LastDataSelfMillis = 100000 - 60000;
  session->IdleWork();
  const test::WireMessage m = TakeWritten();
  EXPECT_EQ(m.type, 2);
  EXPECT_EQ(m.payload, "");
  EXPECT_EQ(client->LastDataSelfMillis, 100000u);
}

// LastDataSelfMillis is now, so no keep-alive is sent. Exactly 120000 ms of silence keeps the
// client; 120001 drops TCPClient and marks the session closed unexpectedly.
TEST_F(SessionUnit, IdleWorkGivesUpASilentServiceAfter120Seconds) {
  test::ManualClock clock(500000);
  auto session = AuthorizedSession();
  client->LastDataSelfMillis = 500000;
  session->lastActivity = 500000 - 120000;
  session->IdleWork();
  EXPECT_NE(session->TCPClient, nullptr);

  session->lastActivity = 500000 - 120001;
  session->IdleWork();
  EXPECT_EQ(session->TCPClient, nullptr);
  EXPECT_EQ(client->orvConnectionStatus, orvDisconnected);
  EXPECT_EQ(client->orvCloseReason, orvConnectionClosedUnexpectedly);
  EXPECT_TRUE(session->wasDisconnected);
  EXPECT_THAT(TakePendingLogText(), HasSubstr("No activity from server it will be reconnected."));
}

// The bytes are stamped at 1000. At 1010, after 10 ms, they are still held. At 1011 they go, so
// the settle time must be exceeded, not just reached.
TEST_F(SessionUnit, SendPassWaitsForTheSettleTime) {
  test::ManualClock clock(1000);
  auto session = AuthorizedSession();
  session->lastActivity = 1000;
  client->LastDataSelfMillis = 1000;
  DeliverBytes(*com, "ab");  // stamps LastDataFromOthersMillis = 1000
  clock.Set(1010);
  session->IdleWork();
  EXPECT_TRUE(link->wire->written.empty());
  clock.Set(1011);
  session->IdleWork();
  EXPECT_EQ(TakeWritten().payload,
            "\x05\x01"
            "ab");
}

// The loop stops one 4096-byte piece short of kBulkQueueBytes. One more piece brings IdleWaitMs to
// 0, and the whole flow leaves as one message with no clock movement.
TEST_F(SessionUnit, ABulkFlowLeavesWithoutWaitingForAPause) {
  test::ManualClock clock(1000);  // stands still: the program never pauses
  auto session = AuthorizedSession();
  session->lastActivity = 1000;
  client->LastDataSelfMillis = 1000;
  const ByteString piece(4096, 'p');
  ByteString flow;
  while (flow.size() + piece.size() < kBulkQueueBytes) {
    DeliverBytes(*com, piece);
    flow += piece;
  }
  session->IdleWork();
  EXPECT_TRUE(link->wire->written.empty()) << "short of the bulk size the queue waits for the pause";
  EXPECT_GT(session->IdleWaitMs(), 0u);
  DeliverBytes(*com, piece);
  flow += piece;
  EXPECT_EQ(session->IdleWaitMs(), 0u);
  session->IdleWork();
  EXPECT_EQ(TakeWritten().payload, "\x05\x01" + flow);

  // What a pass took beyond one message goes on leaving, a message a turn, while the flow goes on.
  DeliverBytes(*com, ByteString(kMaxDataPerMessage + 100, 'q'));
  // This pass takes all kMaxDataPerMessage + 100 queued bytes and sends the first
  // kMaxDataPerMessage of them.
  session->IdleWork();
  DeliverBytes(*com, "r");
  // The leftover 100 bytes go now. "r" stays queued, because its stamp has not settled on a clock
  // that does not move.
  session->IdleWork();
  EXPECT_EQ(TakeWritten().payload, "\x05\x01" + ByteString(kMaxDataPerMessage, 'q'));
  EXPECT_EQ(TakeWritten().payload, "\x05\x01" + ByteString(100, 'q'));
  session->IdleWork();
  EXPECT_TRUE(link->wire->written.empty()) << "the byte queued after it waits for its pause";
}

}  // namespace
}  // namespace orv
