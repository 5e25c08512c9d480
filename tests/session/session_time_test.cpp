// The relay session's timing at every point of the 32-bit tick counter, and the bound on its queue
// while it is not authorized.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "core/trafficMonU.h"
#include "fake_tcp.h"
#include "session/relay_session.h"
#include "session_test_access.h"
#include "support/test_support.h"
#include "wire_helpers.h"

namespace orv {
namespace {

using test::FakeTcpLink;

const ByteString kSessionKey = "session-key-0002";
const ByteString kReport = "PortOpened: True, Speed=9600, DataBits=8, Parity=none, StopBits=1";

class SessionClock : public ::testing::TestWithParam<uint32_t> {
 protected:
  SessionClock() {
    for (const auto& slot : {com, client, other}) AppendSlot(*hub, slot);
    LogEnabled = true;
    TakePendingLogText();
  }
  ~SessionClock() override {
    LogEnabled = false;
    TakePendingLogText();
  }

  std::unique_ptr<SessionTestAccess> AuthorizedSession() {
    RelaySettings settings;
    settings.InitialRelayKey = ByteString(16, 'k');
    auto session =
        std::make_unique<SessionTestAccess>(std::make_shared<TOrvalisThread>(false, client, "abc", settings, link));
    session->Connect();
    session->key = kSessionKey;
    session->lastActivity = GetTickMs();
    client->LastDataSelfMillis = StampOf(GetTickMs());
    session->HandleControlMessage(ByteString("\x01\x01", 2));
    link->wire->written.clear();
    return session;
  }
  ByteString Sent() {
    ByteString payloads;
    while (!link->wire->written.empty()) payloads += test::TakeMessage(link->wire->written, kSessionKey).payload;
    return payloads;
  }

  test::ManualClock clock{GetParam()};
  std::vector<PHubInfo> hubs;
  PHubInfo hub = NewHub(hubs, 1);
  PConnectionInfo com = NewConnection(stComPort, hub, 10);
  PConnectionInfo client = NewConnection(stTCPClient, hub, 20);
  PConnectionInfo other = NewConnection(stTCPClient, hub, 30);
  std::shared_ptr<FakeTcpLink> link = std::make_shared<FakeTcpLink>();
};

TEST_P(SessionClock, QueuedBytesLeaveAfterTheSettleTime) {
  auto session = AuthorizedSession();
  DeliverBytes(*com, "ab");
  clock.Advance(10);
  EXPECT_LE(session->IdleWaitMs(), 1u);
  session->IdleWork();
  EXPECT_EQ(Sent(), "");
  clock.Advance(1);
  EXPECT_EQ(session->IdleWaitMs(), 0u);
  session->IdleWork();
  EXPECT_EQ(Sent(),
            "\x05\x01"
            "ab");
}

// Bytes from another client slot carry no stamp: they go with the next pass, wherever the clock is.
TEST_P(SessionClock, UnstampedBytesLeaveAtOnce) {
  auto session = AuthorizedSession();
  DeliverBytes(*other, "xy");
  EXPECT_EQ(session->IdleWaitMs(), 0u);
  session->IdleWork();
  EXPECT_EQ(Sent(),
            "\x05\x01"
            "xy");
}

// The port settings were reported half the counter's range ago; after a reconnect they go out again,
// and the session then sleeps until its keep-alive is due instead of waking every few milliseconds.
TEST_P(SessionClock, SettingsGoOutAgainAfterAReconnectLongAfterTheyWereReported) {
  clock.Set(GetParam() - 0x80000000u);
  client->forceTunnelSetup = true;
  DeliverSettingsReport(*com, kReport);
  clock.Set(GetParam());
  auto session = AuthorizedSession();
  EXPECT_EQ(session->IdleWaitMs(), 0u);
  session->IdleWork();
  EXPECT_EQ(Sent(), "\x05\x02" + kReport + " Force=true");
  EXPECT_GT(session->IdleWaitMs(), 1000u);
}

TEST_P(SessionClock, KeepAliveGoesOutAfterTheQuietPeriod) {
  auto session = AuthorizedSession();
  clock.Advance(59999);
  session->lastActivity = GetTickMs();
  EXPECT_EQ(session->IdleWaitMs(), 1u);
  session->IdleWork();
  EXPECT_TRUE(link->wire->written.empty());
  clock.Advance(1);
  session->IdleWork();
  EXPECT_EQ(test::TakeMessage(link->wire->written, kSessionKey).type, 2);
}

INSTANTIATE_TEST_SUITE_P(TickCounter, SessionClock,
                         ::testing::Values(0x7FFFFFF0u, 0x80000000u, 0xFFFFFFF0u, 0xFFFFFFFFu - 5u, 5u),
                         test::ByTickValue());

// While the session is not authorized the program's bytes are kept up to a bound (the newest), with
// one log line for what went; once authorized, the queue is unbounded again.
TEST(SessionQueueBound, KeepsTheNewestBytesWhileNotAuthorized) {
  std::vector<PHubInfo> hubs;
  const PHubInfo hub = NewHub(hubs, 1);
  const PConnectionInfo com = NewConnection(stComPort, hub, 10);
  const PConnectionInfo client = NewConnection(stTCPClient, hub, 20);
  AppendSlot(*hub, com);
  AppendSlot(*hub, client);
  LogEnabled = true;
  TakePendingLogText();

  // Its reconnection waits last until the session is asked to end.
  class WaitingLink : public FakeTcpLink {
   public:
    void Abort() noexcept override {
      std::lock_guard lock(mutex_);
      aborted_ = true;
      changed_.notify_all();
    }
    bool Sleep(uint32_t, bool) override {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return aborted_; });
      return false;
    }

   private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool aborted_ = false;
  };
  RelaySettings settings;
  settings.maxQueuedWhileUnauthorized = 8;
  auto link = std::make_shared<WaitingLink>();
  link->wire->connectError = "Connection refused";
  const auto session = TOrvalisThread::Create(false, client, "abc", settings, link);
  ASSERT_TRUE(test::WaitUntil([&] { return client->orvConnectionStatus == orvDisconnected; }));
  for (int i = 0; i < 100; ++i) DeliverBytes(*com, "0123456789");
  {
    std::lock_guard lock(client->BytesCriticalSection);
    EXPECT_EQ(client->BytesToSend, "23456789");
  }
  session->Terminate();
  ASSERT_TRUE(session->WaitFor(10000));
  EXPECT_THAT(TakePendingLogText(), ::testing::HasSubstr("dropped 992 queued bytes: the session was not authorized"));
  LogEnabled = false;
}

}  // namespace
}  // namespace orv
