// Whole relay sessions against a scripted relay service on loopback, with the time constants scaled
// down: reconnection and its waits, redirects, refusal, silence, keep-alive, the interfering-tunnel
// hold, the data path in both directions, the key check and termination.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/live_workers.h"
#include "core/trafficMonU.h"
#include "scripted_service.h"
#include "session/key_check.h"
#include "session/relay_session.h"
#include "support/test_support.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using test::Journal;
using test::ScriptedService;
using test::ServiceConnection;
using test::WaitUntil;
using Clock = std::chrono::steady_clock;

const ByteString kAccept("\x01\x01", 2);
const ByteString kRefuse("\x01\x00", 2);

ByteString Redirect(const std::string& server, uint16_t validitySeconds) {
  return ByteString("\x01\x01\x02", 3) + test::ShortText(server) + test::BigEndian16(validitySeconds);
}

ByteString Description(uint8_t interfaceKind, const ByteString& name) {
  return ByteString("\x01\x01\x04\x05", 4) + static_cast<char>(interfaceKind) + test::ShortText(name) +
         test::ShortText("desc") + test::ShortText("9600") + test::ShortText("speed");
}

class SessionIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    hub = NewHub(hubs, 1);
    com = NewConnection(stComPort, hub, 10);
    client = NewConnection(stTCPClient, hub, 20);
    AppendSlot(*hub, com);
    AppendSlot(*hub, client);
    LogEnabled = true;
    TakePendingLogText();
  }

  void TearDown() override {
    for (const auto& session : sessions_) {
      session->Terminate();
      EXPECT_TRUE(session->WaitFor(10000));
    }
    LogEnabled = false;
  }

  static OrvalisTimings Fast(uint32_t reconnectWaitMs = 200) {
    OrvalisTimings t;
    t.reconnectWaitMs = reconnectWaitMs;
    t.stalledTransferMs = 5000;
    t.waitDialogPollMs = 20;
    t.learnTimeoutMs = 5000;
    return t;
  }

  static RelaySettings Settings(const std::string& server, const OrvalisTimings& timings) {
    RelaySettings settings;
    settings.defaultServername = server;
    settings.InitialRelayKey = test::kTestInitialKey;
    settings.Timings = timings;
    return settings;
  }

  std::shared_ptr<TOrvalisThread> Start(const std::string& server, const OrvalisTimings& timings) {
    auto session = TOrvalisThread::Create(false, client, "abc", Settings(server, timings));
    sessions_.push_back(session);
    return session;
  }

  bool LogHas(const std::string& text) {
    log_ += TakePendingLogText();
    return log_.find(text) != std::string::npos;
  }

  int LogCount(const std::string& text) {
    log_ += TakePendingLogText();
    int n = 0;
    for (size_t at = log_.find(text); at != std::string::npos; at = log_.find(text, at + 1)) ++n;
    return n;
  }

  static std::string Queue(const PConnectionInfo& slot) {
    std::lock_guard lock(slot->BytesCriticalSection);
    return slot->BytesToSend;
  }

  void SetSettings(const ByteString& settings) {
    std::lock_guard lock(client->BytesCriticalSection);
    client->latestLocalportSettingsString = settings;
    client->latestLocalportSettingsSent = false;
  }

  bool Authorized() const { return client->orvConnectionStatus.load() == orvConnectedAndAuthorized; }

  std::vector<PHubInfo> hubs;
  PHubInfo hub;
  PConnectionInfo com, client;
  test::RecordingSink sink;
  std::optional<test::ManualClock> clock;  // set by tests that move time themselves; outlives the sessions

 private:
  std::vector<std::shared_ptr<TOrvalisThread>> sessions_;
  std::string log_;
};

// --- Connection and reconnection ---------------------------------------------------------------------

TEST_F(SessionIntegration, FirstAttemptGoesAtOnce) {
  ScriptedService service([](ServiceConnection& c) {
    c.Authorize();
    c.WaitPeerClosed(10s);
  });
  const OrvalisTimings t = Fast(60000);  // any wait before the first attempt would outlast the test
  Start(service.Address(), t);
  EXPECT_TRUE(WaitUntil([&] { return Authorized(); }));
  EXPECT_TRUE(LogHas("Connecting to: 127.0.0.1:" + std::to_string(service.Port()) + "..."));
  EXPECT_TRUE(LogHas("Connected"));
  // Logged just after the state is set, so it may trail a little.
  EXPECT_TRUE(WaitUntil([&] { return LogHas("Authorization successful"); }));
}

TEST_F(SessionIntegration, ServiceCloseIsFollowedByTheReconnectionWait) {
  std::atomic<Clock::rep> closedAt{0};
  ScriptedService service([&](ServiceConnection& c) {
    c.Authorize();
    if (c.Index() == 0) {
      closedAt = Clock::now().time_since_epoch().count();
      c.Close();
      return;
    }
    c.WaitPeerClosed(10s);
  });
  const OrvalisTimings t = Fast(700);
  Start(service.Address(), t);
  ASSERT_TRUE(WaitUntil([&] { return service.Connections() == 2 && Authorized(); }));
  // The disconnected state lasts only the wait; the reason it was given stays until another replaces it,
  // and neither the next connection nor its authorization does.
  EXPECT_EQ(client->orvCloseReason, orvConnectionClosedUnexpectedly);
  const Clock::time_point closed{Clock::duration(closedAt.load())};
  EXPECT_GE(service.AcceptedAt(1) - closed, 700ms);
  EXPECT_TRUE(LogHas("Disconnected"));
}

TEST_F(SessionIntegration, UnreachableServiceIsRetriedAfterTheWait) {
  const OrvalisTimings t = Fast(100);
  Start("127.0.0.1:" + std::to_string(test::UnusedPort()), t);
  EXPECT_TRUE(WaitUntil([&] { return LogCount("execute, connect: could not connect:") >= 3; }));
  EXPECT_EQ(client->orvCloseReason, orvCloseReason_ConnectionError);
  EXPECT_GE(sink.Count(20, WM_SLOT_STATUS), 3);
}

TEST_F(SessionIntegration, RedirectReconnectsAtOnceToTheNewServer) {
  ScriptedService second([](ServiceConnection& c) {
    c.Authorize();
    c.WaitPeerClosed(10s);
  });
  ScriptedService first([&](ServiceConnection& c) {
    c.Authorize(Redirect(second.Address(), 30));
    c.WaitPeerClosed(10s);
  });
  const OrvalisTimings t = Fast(60000);
  Start(first.Address(), t);
  EXPECT_TRUE(WaitUntil([&] { return second.Connections() == 1 && Authorized(); }));
  EXPECT_EQ(first.Connections(), 1);
  EXPECT_TRUE(LogHas("New server: " + second.Address()));
}

struct UnusedRedirectCase {
  const char* name;
  bool overlong;  // a server text of 300 bytes; else a valid one of validity 0
};

class UnusedRedirect : public SessionIntegration, public ::testing::WithParamInterface<UnusedRedirectCase> {};

TEST_P(UnusedRedirect, NextAttemptGoesAtOnceToTheDefaultServer) {
  ScriptedService other([](ServiceConnection& c) { c.Authorize(); });
  const ByteString reply = GetParam().overlong ? Redirect(std::string(300, 'x'), 30) : Redirect(other.Address(), 0);
  ScriptedService service([&](ServiceConnection& c) {
    c.Authorize(c.Index() == 0 ? reply : kAccept);
    c.WaitPeerClosed(10s);
  });
  const OrvalisTimings t = Fast(60000);
  Start(service.Address(), t);
  EXPECT_TRUE(WaitUntil([&] { return service.Connections() == 2 && Authorized(); }));
  EXPECT_EQ(other.Connections(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnusedRedirect,
                         ::testing::Values(UnusedRedirectCase{"validity_0", false},
                                           UnusedRedirectCase{"server_text_of_300_bytes", true}),
                         test::ByCaseName());

TEST_F(SessionIntegration, RedirectIsUsedOnlyWhileValid) {
  ScriptedService second([](ServiceConnection& c) { c.Close(); });
  ScriptedService first([&](ServiceConnection& c) {
    c.Authorize(c.Index() == 0 ? Redirect(second.Address(), 1) : kAccept);
    c.WaitPeerClosed(10s);
  });
  const OrvalisTimings t = Fast(1500);  // outlasts the redirect's one second
  Start(first.Address(), t);
  EXPECT_TRUE(WaitUntil([&] { return first.Connections() == 2 && Authorized(); }));
  EXPECT_EQ(second.Connections(), 1);
}

// --- Verdict, silence, keep-alive --------------------------------------------------------------------

TEST_F(SessionIntegration, RefusedKeyIsTriedAgainAfterTheWait) {
  Journal requests;
  ScriptedService service([&](ServiceConnection& c) {
    c.Hello();
    const auto request = c.ReadData();
    if (!request) return;
    requests.Add(request->payload.substr(7));
    requests.Add("reason " + std::to_string(client->orvCloseReason.load()));
    c.Send(0, kRefuse);
    c.WaitPeerClosed(10s);
  });
  Start(service.Address(), Fast());
  ASSERT_TRUE(WaitUntil([&] { return requests.Entries().size() >= 6; }));
  const auto entries = requests.Entries();
  EXPECT_EQ(entries[0], entries[2]);
  EXPECT_EQ(entries[2], entries[4]);
  EXPECT_EQ(entries[0].substr(0, 4),
            "\x03"
            "abc");
  // Between attempts the refusal stays the reason shown.
  EXPECT_EQ(entries[3], "reason " + std::to_string(orvCloseReason_BadTunnelKey));
  EXPECT_EQ(entries[5], "reason " + std::to_string(orvCloseReason_BadTunnelKey));
  EXPECT_GE(LogCount("client: execute exception:Authorization failed"), 2);
}

TEST_F(SessionIntegration, SilentServiceIsLeftAndReconnected) {
  ScriptedService service([](ServiceConnection& c) {
    c.Authorize();
    c.WaitPeerClosed(10s);
  });
  OrvalisTimings t = Fast();
  t.silenceMs = 300;
  t.reconnectWaitMs = 100;
  Start(service.Address(), t);
  EXPECT_TRUE(WaitUntil([&] { return service.Connections() >= 2; }));
  EXPECT_TRUE(LogHas("No activity from server it will be reconnected."));
}

TEST_F(SessionIntegration, KeepAliveGoesOutAfterTheQuietPeriod) {
  std::atomic<Clock::rep> helloAt{0}, keepAliveAt{0};
  Journal seen;
  ScriptedService service([&](ServiceConnection& c) {
    helloAt = Clock::now().time_since_epoch().count();
    c.Authorize();
    const auto m = c.Read(5s);
    keepAliveAt = Clock::now().time_since_epoch().count();
    if (m) seen.Add(std::to_string(m->type) + ":" + m->payload);
    c.WaitPeerClosed(10s);
  });
  OrvalisTimings t = Fast();
  t.keepAliveMs = 250;
  Start(service.Address(), t);
  ASSERT_TRUE(WaitUntil([&] { return !seen.Entries().empty(); }));
  EXPECT_EQ(seen.Entries()[0], "2:");
  // The session counts whole milliseconds of its tick clock, so the quiet period it measured may be up to
  // one millisecond shorter in real time.
  EXPECT_GT(Clock::duration(keepAliveAt.load() - helloAt.load()), 249ms);
}

// --- Interfering tunnel and line settings ------------------------------------------------------------

TEST_F(SessionIntegration, InterferingTunnelHoldsTheSessionUntilTheUserAnswered) {
  const ByteString settings = "PortOpened: True, Speed=9600, DataBits=8, Parity=N, StopBits=1";
  SetSettings(settings);
  Journal sent;
  ScriptedService service([&](ServiceConnection& c) {
    c.Authorize();
    if (const auto m = c.ReadData()) sent.Add(m->payload);
    if (c.Index() == 0) c.Send(5, test::DatasourceStatus("", 1, dcsClosed, crClosedDueToInterferedTunnel, "10.0.0.7"));
    if (c.Index() == 1) c.Close();
    c.WaitPeerClosed(10s);
  });
  const OrvalisTimings t = Fast(100);
  auto session = Start(service.Address(), t);
  ASSERT_TRUE(WaitUntil([&] { return client->waitDialog.load(); }));
  // The reason is stored just after the hold is raised.
  EXPECT_TRUE(WaitUntil([&] { return client->orvCloseReason == orvCloseReason_Datasource; }));
  EXPECT_EQ(client->datasourceChannelStateExtendedString.Get(), "10.0.0.7");
  EXPECT_FALSE(WaitUntil([&] { return service.Connections() > 1; }, 600ms));  // idle while the user decides

  client->forceTunnelSetup = true;
  client->waitDialog = false;
  session->Wake();
  ASSERT_TRUE(WaitUntil([&] { return sent.Entries().size() == 3; }));
  const std::string prefix("\x05\x02", 2);
  EXPECT_THAT(sent.Entries(),
              ::testing::ElementsAre(prefix + settings, prefix + settings + " Force=true", prefix + settings));
  EXPECT_FALSE(client->forceTunnelSetup);
}

TEST_F(SessionIntegration, SettingsGoAfterEveryAuthorizationBeforeQueuedBytes) {
  SetSettings("PortOpened: True");
  DeliverBytes(*com, "queued");  // before the session exists
  Journal seen;
  ScriptedService service([&](ServiceConnection& c) {
    c.Hello();
    if (!c.ReadData()) return;
    if (c.Index() == 0) {
      // Nothing may go out before the verdict.
      seen.Add(c.ReadData(300ms) ? "early" : "quiet");
    }
    c.Send(0, kAccept);
    for (int i = 0; i < (c.Index() == 0 ? 2 : 1); ++i)
      if (const auto m = c.ReadData()) seen.Add(m->payload);
    if (c.Index() == 0) c.Close();
    c.WaitPeerClosed(10s);
  });
  const OrvalisTimings t = Fast(100);
  Start(service.Address(), t);
  ASSERT_TRUE(WaitUntil([&] { return seen.Entries().size() == 4; }));
  EXPECT_THAT(seen.Entries(), ::testing::ElementsAre("quiet", "\x05\x02PortOpened: True", "\x05\x01queued",
                                                     "\x05\x02PortOpened: True"));
}

// --- Data path ---------------------------------------------------------------------------------------

TEST_F(SessionIntegration, DataBeforeTheVerdictIsIgnored) {
  ScriptedService service([](ServiceConnection& c) {
    c.Hello();
    if (!c.ReadData()) return;
    c.Send(5, ByteString("\x05\x01\xAA", 3));
    c.Send(0, kAccept);
    c.Send(5, ByteString("\x05\x01\xBB", 3));
    c.WaitPeerClosed(10s);
  });
  Start(service.Address(), Fast());
  ASSERT_TRUE(WaitUntil([&] { return !Queue(com).empty(); }));
  EXPECT_EQ(Queue(com), "\xBB");
}

TEST_F(SessionIntegration, DataFromTheServiceReachesTheOtherSlotsOfTheTunnel) {
  const PConnectionInfo other = NewConnection(stTCPClient, hub, 30);
  AppendSlot(*hub, other);
  ScriptedService service([](ServiceConnection& c) {
    c.Authorize();
    c.Send(5, ByteString("\x05\x01", 2));  // nothing after the marker: no change
    c.Send(5, ByteString("\x05\x01\x01\x02\x03", 5));
    c.WaitPeerClosed(10s);
  });
  Start(service.Address(), Fast());
  ASSERT_TRUE(WaitUntil([&] { return Queue(com) == "\x01\x02\x03" && Queue(other) == "\x01\x02\x03"; }));
  EXPECT_EQ(Queue(client), "");
  EXPECT_FALSE(client->HasDataFromOthers);
}

// A device that sends faster than the local program reads fills the COM port slot's queue only up to the
// hold; the rest waits in TCP's buffers and follows, in order, once the queue is taken.
TEST_F(SessionIntegration, AFullQueueOfAnotherSlotHoldsTheReadingInsteadOfGrowing) {
  LogEnabled = false;  // a line per message would pile up
  constexpr size_t kTotal = 4 * kReadHoldQueueBytes;
  ByteString flow(kTotal, '\0');
  for (size_t i = 0; i < flow.size(); ++i) flow[i] = static_cast<char>(i * 31 / 7);
  Journal seen;  // what the service read once it had sent the whole flow
  com->comportStatus = c0mPortOpened;
  ScriptedService service([&](ServiceConnection& c) {
    c.Authorize();
    std::string wire;
    for (size_t at = 0; at < kTotal; at += 60000)
      wire += c.Encoded(5, ByteString("\x05\x01", 2) + flow.substr(at, 60000));
    c.SendRaw(wire);  // blocks while the session holds its reading, until the flow is taken below
    if (const auto m = c.ReadData()) seen.Add(m->payload);
    c.WaitPeerClosed(10s);
  });
  OrvalisTimings t = Fast();
  t.readHoldPollMs = 600000;  // only the take that empties the queue can end the hold in time
  // Ended before the service, whose write would otherwise wait for a held session for ever should the
  // test stop early.
  const std::shared_ptr<TOrvalisThread> session = Start(service.Address(), t);
  const std::unique_ptr<TOrvalisThread, void (*)(TOrvalisThread*)> endsFirst(session.get(), [](TOrvalisThread* s) {
    s->Terminate();
    s->WaitFor(10000);
  });
  ASSERT_TRUE(WaitUntil([&] { return Queue(com).size() >= kReadHoldQueueBytes; }));
  EXPECT_FALSE(WaitUntil([&] { return Queue(com).size() > kReadHoldQueueBytes + 60000; }, 500ms))
      << "the queue grew on past the hold";
  // Held, the session still sends what the tunnel's other side queues for the service.
  DeliverBytes(*com, "up");
  EXPECT_TRUE(WaitUntil([&] { return Queue(client).empty() && !client->HasDataFromOthers.load(); }));
  ByteString got, taken;
  ASSERT_TRUE(WaitUntil([&] {
    TakeBytesToSend(*com, taken);  // as the COM port thread takes it
    got += taken;
    return got.size() >= kTotal;
  }));
  EXPECT_TRUE(got == flow) << "the flow came in another order or with other bytes";
  ASSERT_TRUE(WaitUntil([&] { return !seen.Entries().empty(); }));
  EXPECT_EQ(seen.Entries()[0], "\x05\x01up");
}

// A held session notices a connection that broke at its next write, and lets it go as always.
TEST_F(SessionIntegration, AConnectionThatBreaksWhileTheReadingIsHeldIsLetGo) {
  LogEnabled = false;                  // a line per message would pile up
  com->comportStatus = c0mPortOpened;  // its program has stopped reading: nothing takes the queue
  ScriptedService service([](ServiceConnection& c) {
    c.Authorize();
    if (c.Index() > 0) {
      c.WaitPeerClosed(10s);
      return;
    }
    // Two messages more than the hold takes: they wait unread, in the session's buffer and the kernel's.
    const ByteString piece = ByteString("\x05\x01", 2) + ByteString(60000, 'x');
    std::string wire;
    for (size_t sent = 0; sent <= kReadHoldQueueBytes + 120000; sent += 60000) wire += c.Encoded(5, piece);
    c.SendRaw(wire);
    c.Close();
  });
  OrvalisTimings t = Fast();
  t.keepAliveMs = 100;  // the held session writes soon after the service has gone
  Start(service.Address(), t);
  ASSERT_TRUE(WaitUntil([&] { return service.Connections() >= 2; }));
}

// Queues that no worker empties hold no reading: a port that cannot be opened (its worker keeps the newest
// bytes instead), a port whose worker has ended.
class UndrainedQueue : public SessionIntegration, public ::testing::WithParamInterface<TC0mPortStatus> {};

TEST_P(UndrainedQueue, HoldsNoReading) {
  com->comportStatus = GetParam();
  ScriptedService service([](ServiceConnection& c) {
    c.Authorize();
    const ByteString piece = ByteString("\x05\x01", 2) + ByteString(60000, 'x');
    std::string wire;
    for (size_t sent = 0; sent <= kReadHoldQueueBytes; sent += 60000) wire += c.Encoded(5, piece);
    c.SendRaw(wire + c.Encoded(5, ByteString("\x05\x01"
                                             "end",
                                             5)));
    c.WaitPeerClosed(10s);
  });
  Start(service.Address(), Fast());
  ASSERT_TRUE(WaitUntil([&] {
    const ByteString queue = Queue(com);
    return queue.size() > 3 && queue.substr(queue.size() - 3) == "end";
  }));
}

INSTANTIATE_TEST_SUITE_P(PortStatus, UndrainedQueue,
                         ::testing::Values(c0mPortOpenError, c0mPOrtClosed, c0mPortUnknown));

TEST_F(SessionIntegration, BytesQueuedInQuickSuccessionLeaveTogether) {
  Journal seen;
  ScriptedService service([&](ServiceConnection& c) {
    c.Authorize();
    if (const auto m = c.ReadData()) seen.Add(m->payload);
    c.WaitPeerClosed(10s);
  });
  // The test moves the session's clock, so the three parts fall inside the settle time however slowly
  // this thread runs.
  clock.emplace(1000);
  OrvalisTimings t = Fast();
  t.sendSettleMs = 300;
  Start(service.Address(), t);
  ASSERT_TRUE(WaitUntil([&] { return Authorized(); }));
  for (const char* part : {"one,", "two,", "three"}) {
    DeliverBytes(*com, part);
    clock->Advance(100);
  }
  // The settle time has not passed since even the first part: nothing may leave yet.
  EXPECT_FALSE(WaitUntil([&] { return !seen.Entries().empty(); }, 400ms));
  clock->Advance(t.sendSettleMs);
  ASSERT_TRUE(WaitUntil([&] { return !seen.Entries().empty(); }));
  EXPECT_EQ(seen.Entries()[0], "\x05\x01one,two,three");
}

TEST_F(SessionIntegration, SteadyIncomingTrafficStarvesNeitherTheSendPassNorTheKeepAlive) {
  LogEnabled = false;  // a line per message would pile up
  std::atomic<bool> flooding{false};
  Journal seen;  // what reached the service while its data kept coming
  ScriptedService service([&](ServiceConnection& c) {
    c.Authorize();
    // Written as they are, the messages outrun the session, which deciphers each: its input never runs dry.
    const ByteString one = c.Encoded(5, ByteString("\x05\x01", 2) + std::string(1000, 'd'));
    std::string burst;
    for (int i = 0; i < 64; ++i) burst += one;
    while (seen.Entries().size() < 2 && !c.Stopping() && c.SendRaw(burst)) {
      flooding = true;
      while (const auto m = c.ReadArrived()) seen.Add(std::to_string(m->type) + ":" + m->payload);
    }
    c.WaitPeerClosed(10s);
  });
  clock.emplace(1000);
  const OrvalisTimings t = Fast();
  Start(service.Address(), t);
  // The flood lands in the COM port slot's queue; it is taken away as the port would.
  const auto drainedAnd = [&](const std::function<bool()>& condition) {
    return WaitUntil([&] {
      TakeBytesToSend(*com);
      return condition();
    });
  };
  ASSERT_TRUE(drainedAnd([&] { return flooding.load() && Authorized(); }));
  DeliverBytes(*com, "queued");
  clock->Advance(t.sendSettleMs + 1);
  ASSERT_TRUE(drainedAnd([&] { return seen.Entries().size() == 1; }));
  clock->Advance(t.keepAliveMs);
  ASSERT_TRUE(drainedAnd([&] { return seen.Entries().size() == 2; }));
  EXPECT_THAT(seen.Entries(), ::testing::ElementsAre("5:\x05\x01queued", "2:"));
}

TEST_F(SessionIntegration, SteadyTrafficThatIsNoSignOfLifeStillEndsInTheSilenceCheck) {
  LogEnabled = false;  // a line per message would pile up
  std::atomic<bool> flooding{false}, cutOff{false};
  ScriptedService service([&](ServiceConnection& c) {
    c.Authorize();
    if (c.Index() == 0) {
      // Empty messages of a type the session ignores: they keep its input full but are no activity.
      const ByteString one = c.Encoded(7, ByteString());
      std::string burst;
      for (int i = 0; i < 32768; ++i) burst += one;
      while (!c.Stopping() && c.SendRaw(burst)) flooding = true;
      cutOff = !c.Stopping();
    }
    c.WaitPeerClosed(10s);
  });
  clock.emplace(1000);
  const OrvalisTimings t = Fast();
  Start(service.Address(), t);
  ASSERT_TRUE(WaitUntil([&] { return flooding.load() && Authorized(); }));
  clock->Advance(t.silenceMs + 1);
  EXPECT_TRUE(WaitUntil([&] { return cutOff.load() && service.Connections() == 2 && Authorized(); }));
  EXPECT_EQ(client->orvCloseReason, orvConnectionClosedUnexpectedly);
}

// --- Framing error -----------------------------------------------------------------------------------

TEST_F(SessionIntegration, FramingErrorDropsTheConnectionAndReconnectsAfterTheWait) {
  std::atomic<Clock::rep> sentAt{0};
  Journal seen;
  ScriptedService service([&](ServiceConnection& c) {
    if (c.Index() == 1) seen.Add("reason " + std::to_string(client->orvCloseReason.load()));
    c.Authorize();
    if (c.Index() == 0) {
      // Fragments of 64 x 1023 and 64 bytes: 65536 in all, one more than a message may hold. A reader
      // that went on would take the last body for the next header.
      std::string overlong;
      for (int i = 0; i < 64; ++i) overlong += "\x97\xFF" + std::string(1023, 'b');  // more, type 5, 1023
      overlong += "\x14\x40" + std::string(64, 'c');
      sentAt = Clock::now().time_since_epoch().count();
      c.SendRaw(overlong);
      seen.Add(c.WaitPeerClosed(5s) ? "closed" : "left open");
      return;
    }
    c.WaitPeerClosed(10s);
  });
  const OrvalisTimings t = Fast(400);
  Start(service.Address(), t);
  ASSERT_TRUE(WaitUntil([&] { return service.Connections() == 2 && Authorized(); }));
  EXPECT_EQ(seen.Count("closed"), 1);
  // Lost as a connection is lost: that reason, and the usual wait before the next attempt.
  EXPECT_EQ(seen.Count("reason " + std::to_string(orvConnectionClosedUnexpectedly)), 1);
  EXPECT_GE(service.AcceptedAt(1) - Clock::time_point{Clock::duration(sentAt.load())}, 400ms);
  EXPECT_TRUE(LogHas("relay message longer than 65535 bytes"));
  EXPECT_TRUE(LogHas("Disconnected"));
}

// --- Key check ---------------------------------------------------------------------------------------

TEST_F(SessionIntegration, KeyCheckAcceptedReturnsTheDescription) {
  Journal keys;
  ScriptedService service([&](ServiceConnection& c) {
    if (const auto request = c.Authorize(Description(1, "\xCD\xE0\xF1\xEE\xF1")))
      keys.Add(request->payload.substr(7, 4));
    c.WaitPeerClosed(10s);
  });
  int uiTurns = 0;
  const KeyCheckResult r = CheckTunnelKey("  abc \t", Settings(service.Address(), Fast()), [&] { ++uiTurns; });
  EXPECT_TRUE(r.Success);
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.Status, orvDisconnected);
  EXPECT_EQ(r.CloseReason, orvCloseReason_notYetConnected);
  EXPECT_EQ(r.TunnelKey, "abc");
  EXPECT_EQ(r.TunnelId, 5);
  EXPECT_EQ(r.TunnelLocalInterfaceId, 1);
  EXPECT_EQ(r.TunnelName, "Насос");
  EXPECT_EQ(r.TunnelDesc, "desc");
  EXPECT_EQ(r.TunnelDefParamsStr, "9600");
  EXPECT_EQ(r.TunnelParamsDesc, "speed");
  ASSERT_TRUE(WaitUntil([&] { return !keys.Entries().empty(); }));  // the script notes it after replying
  EXPECT_THAT(keys.Entries(), ::testing::ElementsAre("\x03"
                                                     "abc"));
}

TEST_F(SessionIntegration, KeyCheckRefused) {
  ScriptedService service([](ServiceConnection& c) {
    c.Authorize(kRefuse);
    c.WaitPeerClosed(10s);
  });
  const KeyCheckResult r = CheckTunnelKey("abc", Settings(service.Address(), Fast()));
  EXPECT_FALSE(r.Success);
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.CloseReason, orvCloseReason_BadTunnelKey);
  EXPECT_EQ(service.Connections(), 1);
}

TEST_F(SessionIntegration, KeyCheckOfAnUnreachableService) {
  const KeyCheckResult r = CheckTunnelKey("abc", Settings("127.0.0.1:" + std::to_string(test::UnusedPort()), Fast()));
  EXPECT_FALSE(r.Success);
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.CloseReason, orvCloseReason_ConnectionError);
}

TEST_F(SessionIntegration, KeyCheckFollowsARedirect) {
  ScriptedService second([](ServiceConnection& c) {
    c.Authorize(Description(0, "B"));
    c.WaitPeerClosed(10s);
  });
  ScriptedService first([&](ServiceConnection& c) {
    c.Authorize(Redirect(second.Address(), 30));
    c.WaitPeerClosed(10s);
  });
  const KeyCheckResult r = CheckTunnelKey("abc", Settings(first.Address(), Fast()));
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.TunnelName, "B");
  EXPECT_EQ(r.TunnelLocalInterfaceId, 0);
}

struct SilentServiceCase {
  const char* name;
  bool hello;  // says hello, then never answers; else never even says hello
};

class KeyCheckOfASilentService : public SessionIntegration, public ::testing::WithParamInterface<SilentServiceCase> {};

TEST_P(KeyCheckOfASilentService, EndsAsAConnectionErrorWithinItsTimeLimit) {
  const bool hello = GetParam().hello;
  ScriptedService service([&](ServiceConnection& c) {
    if (hello) c.Hello();
    c.WaitPeerClosed(10s);
  });
  OrvalisTimings t = Fast();
  t.learnTimeoutMs = 400;
  int uiTurns = 0;
  const KeyCheckResult r = CheckTunnelKey("abc", Settings(service.Address(), t), [&] { ++uiTurns; });
  EXPECT_FALSE(r.Success);
  EXPECT_TRUE(r.TimedOut);
  EXPECT_EQ(r.CloseReason, orvCloseReason_ConnectionError);
  EXPECT_GT(uiTurns, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, KeyCheckOfASilentService,
                         ::testing::Values(SilentServiceCase{"never_says_hello", false},
                                           SilentServiceCase{"never_answers", true}),
                         test::ByCaseName());

// A stop request ends a check whose service never answers, long before its time limit.
TEST_F(SessionIntegration, KeyCheckEndsAtAStopRequest) {
  ScriptedService service([](ServiceConnection& c) {
    c.Hello();
    c.WaitPeerClosed(10s);
  });
  OrvalisTimings t = Fast();
  t.learnTimeoutMs = 600000;  // only the stop can end it within the test's time
  int uiTurns = 0;
  const KeyCheckResult r = CheckTunnelKey(
      "abc", Settings(service.Address(), t), [&] { ++uiTurns; }, nullptr, [&] { return uiTurns >= 3; });
  EXPECT_TRUE(r.Stopped);
  EXPECT_FALSE(r.Success);
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.CloseReason, orvCloseReason_ConnectionError);
  EXPECT_EQ(uiTurns, 3);
  EXPECT_TRUE(WaitUntil([] { return LiveWorkerCount() == 0; })) << "its session ends by itself";
}

// --- Termination -------------------------------------------------------------------------------------

TEST_F(SessionIntegration, TerminateEndsAWaitingSessionAtOnce) {
  ScriptedService service([](ServiceConnection& c) { c.Close(); });
  const OrvalisTimings t = Fast(60000);
  auto session = Start(service.Address(), t);
  ASSERT_TRUE(WaitUntil([&] { return service.Connections() == 1 && client->orvConnectionStatus == orvDisconnected; }));
  session->Terminate();
  EXPECT_TRUE(session->WaitFor(5000));
  EXPECT_EQ(client->orvConnectionStatus, orvDisconnected);
  EXPECT_EQ(client->orvCloseReason, orvCloseReason_notYetConnected);
}

TEST_F(SessionIntegration, TerminateClosesAnIdleConnection) {
  std::atomic<bool> closed{false};
  ScriptedService service([&](ServiceConnection& c) {
    c.Authorize();
    closed = c.WaitPeerClosed(10s);
  });
  auto session = Start(service.Address(), Fast());
  ASSERT_TRUE(WaitUntil([&] { return Authorized(); }));
  session->Terminate();
  EXPECT_TRUE(session->WaitFor(5000));
  EXPECT_TRUE(WaitUntil([&] { return closed.load(); }));
  EXPECT_EQ(client->orvCloseReason, orvCloseReason_notYetConnected);
  EXPECT_EQ(client->Waker, nullptr);
}

}  // namespace
}  // namespace orv
