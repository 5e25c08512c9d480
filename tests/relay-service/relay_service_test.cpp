// The service in this process on loopback, driven by test desktops (the codec-based test client) and
// raw device sockets, with its times scaled down.
#include "relay-service/relay_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "relay-service/tunnel_registry.h"
#include "relay-sim/relay_test_client.h"
#include "relay/device_link.h"
#include "relay/relay_messages.h"
#include "session/relay_control.h"
#include "support/temp_dir.h"
#include "support/test_support.h"

namespace orv::relayd {
namespace {

using namespace std::chrono_literals;
using test::RelayTestClient;

// Set as config.initialKey and used by every test client for the hello and authorization, so the
// service and its clients start from the same key.
const ByteString kInitialKey = "OrvalisDemoKey!!";

// Fields decoded by ReadStatus from a settings-prefixed data message; -1 marks a field that was
// never read.
struct Status {
  bool connected = false;
  int state = -1, reason = -1;
  std::string extended;
};

// A device: a plain socket that sends and reads raw bytes, every wait bounded.
class TestDevice {
 public:
  // Connects to IPv4 loopback; an empty firstLine sends nothing, which the tests use for a device
  // that never names itself.
  TestDevice(uint16_t port, const std::string& firstLine) : socket_(io_) {
    socket_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    if (!firstLine.empty()) Write(firstLine);
  }
  void Close() { socket_.close(); }
  void Write(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }
  // Exactly `count` bytes, or what came before the deadline or the end.
  std::string Read(size_t count, std::chrono::milliseconds timeout = 5s) {
    std::string got(count, '\0');
    size_t have = 0;
    bool done = false;
    asio::async_read(socket_, asio::buffer(got), [&](asio::error_code, size_t n) {
      have = n;
      done = true;
    });
    // An earlier run left io_ stopped; without restart, run_for would return at once.
    io_.restart();
    io_.run_for(timeout);
    if (!done) {
      // On timeout, cancelling completes the pending read with what it had, and running io_ to the
      // end lets the handler fire before the locals it writes go out of scope.
      socket_.cancel();
      io_.restart();
      io_.run();
    }
    got.resize(have);
    return got;
  }
  // Whether the service closed the connection within the deadline.
  bool ClosedByService(std::chrono::milliseconds timeout = 5s) {
    // Discards any bytes still arriving; once a read gets nothing, end of stream or a reset means
    // the service closed the connection, while a timeout on an open connection returns false.
    for (;;) {
      const std::string got = Read(1, timeout);
      if (got.empty()) return !socket_.is_open() || Eof();
    }
  }

 private:
  bool Eof() {
    asio::error_code ec;
    char c;
    // Non-blocking, so an open connection with nothing to read returns would_block at once instead
    // of hanging.
    socket_.non_blocking(true);
    socket_.read_some(asio::buffer(&c, 1), ec);
    socket_.non_blocking(false);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
};

class RelayServiceTest : public ::testing::Test {
 protected:
  // Port 0 lets the system choose both ports, which are read back through ClientPort and
  // DevicePort; the timings are cut down so the waits for silence, identity and interference stay
  // short.
  RelayServiceTest() {
    config.clientListen = {"127.0.0.1", 0};
    config.deviceListen = {"127.0.0.1", 0};
    config.initialKey = kInitialKey;
    config.registry = (dir.path() / "registry.sqlite").string();
    timings.handshakeMs = 2000;
    timings.identifyMs = 300;
    timings.interferenceGraceMs = 300;
    timings.registryPollMs = 50;
    timings.agentKeepAliveMs = 100;
    timings.agentSilenceMs = 500;
    // The admin registry stays open beside the service, as another program's would, so tunnels can
    // be added before Start and changed while the service runs.
    admin = std::make_unique<TunnelRegistry>(config.registry, config.HashSecretPath(),
                                             TunnelRegistry::OpenMode::CreateIfMissing, 1000);
  }
  ~RelayServiceTest() override {
    if (service) service->Stop();
  }

  // Copies config, timings and limits as they are at this moment, so each test adjusts them before
  // calling Start.
  void Start() {
    RelayOptions options;
    options.config = config;
    options.timings = timings;
    options.limits = limits;
    options.log = [this](const std::string& line) {
      std::lock_guard lock(logMutex);
      logLines.push_back(line);
    };
    service = std::make_unique<RelayService>(std::move(options));
    service->Start();
  }
  bool Logged(const std::string& text) {
    // Polls through test::WaitUntil until some logged line contains text, and returns what
    // WaitUntil returns.
    return test::WaitUntil([&] {
      std::lock_guard lock(logMutex);
      for (const auto& line : logLines)
        if (line.find(text) != std::string::npos) return true;
      return false;
    });
  }
  std::string AllLog() {
    std::lock_guard lock(logMutex);
    std::string all;
    for (const auto& line : logLines) all += line + "\n";
    return all;
  }

  // A desktop that asked with `key`; returns the session key, the reply in `reply`.
  ByteString Authorize(RelayTestClient& desktop, const std::string& key, ByteString* reply = nullptr) {
    // desktop.Authorize returns the session key; the first control message read under that key is
    // the reply to the request.
    const ByteString sessionKey = desktop.Authorize(kInitialKey, key);
    const ByteString answer = desktop.ReadType(kRelayControlMessage, sessionKey).payload;
    if (reply) *reply = answer;
    return sessionKey;
  }
  static Status ReadStatus(RelayTestClient& desktop, const ByteString& key) {
    for (;;) {
      const ByteString payload = desktop.ReadType(kRelayDataMessage, key).payload;
      if (!payload.starts_with(kDataSettingsPrefix)) continue;
      // After the two-byte prefix come a short string, which is skipped, then the connected, state
      // and reason bytes, then the extended text; ReadShortString moves at past each string.
      // Messages without the settings prefix are skipped before this.
      size_t at = 2;
      ReadShortString(payload, at);
      Status status{payload[at] != 0, static_cast<uint8_t>(payload[at + 1]), static_cast<uint8_t>(payload[at + 2])};
      at += 3;
      status.extended = ReadShortString(payload, at);
      return status;
    }
  }
  static std::string ReadData(RelayTestClient& desktop, const ByteString& key, size_t count) {
    std::string got;
    // Collects byte payloads without their two-byte prefix until at least count bytes have
    // arrived; status messages arriving in between are dropped.
    while (got.size() < count) {
      const ByteString payload = desktop.ReadType(kRelayDataMessage, key).payload;
      if (payload.starts_with(kDataBytesPrefix)) got += payload.substr(2);
    }
    return got;
  }
  static void SendData(RelayTestClient& desktop, const ByteString& key, std::string_view bytes) {
    desktop.Send(kRelayDataMessage, ByteString(kDataBytesPrefix) + ByteString(bytes), key);
  }
  static void SendSettings(RelayTestClient& desktop, const ByteString& key, std::string_view text) {
    desktop.Send(kRelayDataMessage, ByteString(kDataSettingsPrefix) + ByteString(text), key);
  }
  static bool ClosedByService(RelayTestClient& desktop) {
    // True if the service closed the connection before the client's read timeout; a RelayTimeout
    // means the connection stayed open.
    try {
      desktop.ReadUntilClosed();
      return true;
    } catch (const test::RelayTimeout&) {
      return false;
    }
  }

  test::TempDir dir{"orv relay service"};
  RelayConfig config;
  RelayTimings timings;
  RelayLimits limits;
  std::unique_ptr<TunnelRegistry> admin;
  std::unique_ptr<RelayService> service;
  std::mutex logMutex;
  std::vector<std::string> logLines;
};

std::string Pattern(size_t count, unsigned seed) {
  // The same seed always yields the same bytes, so expected data can be rebuilt, and distinct
  // seeds keep the up and down streams apart.
  std::mt19937 random(seed);
  std::string bytes(count, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

TEST_F(RelayServiceTest, JoinsADesktopToItsDeviceAndReportsTheDevice) {
  const std::string key = admin->AddTunnel("meter", 1);
  admin->SetDevice("meter", "IMEI-1");
  Start();

  RelayTestClient desktop(service->ClientPort());
  ByteString reply;
  const ByteString session = Authorize(desktop, key, &reply);
  // The reply must hold at least five bytes ahead of the tunnel name; byte 4 is the interface
  // value given to AddTunnel.
  ASSERT_GE(reply.size(), 5u);
  EXPECT_EQ(reply.substr(0, 3), ByteString("\x01\x01\x04", 3));
  EXPECT_EQ(static_cast<uint8_t>(reply[4]), 1);  // the program adds a COM port
  size_t at = 5;
  EXPECT_EQ(ReadShortString(reply, at), "meter");
  // With no device yet, the first status reports not connected and dcsConnecting.
  const Status waiting = ReadStatus(desktop, session);
  EXPECT_FALSE(waiting.connected);
  EXPECT_EQ(waiting.state, dcsConnecting);

  TestDevice device(service->DevicePort(), "IMEI-1\r\n");
  const Status connected = ReadStatus(desktop, session);
  EXPECT_TRUE(connected.connected);
  EXPECT_EQ(connected.state, dcsConnected);

  const std::string up = Pattern(100000, 1), down = Pattern(100000, 2);
  // 100000 bytes go up as messages of 60000 and 40000 bytes and must reach the device as one
  // ordered stream.
  SendData(desktop, session, up.substr(0, 60000));
  SendData(desktop, session, up.substr(60000));
  EXPECT_EQ(device.Read(up.size()), up);
  device.Write(down);
  EXPECT_EQ(ReadData(desktop, session, down.size()), down);

  device.Close();  // the device is lost
  // After the device is lost, connected stays true while the state becomes dcsClosed with reason
  // crClosedDueToConnectionLost.
  const Status lost = ReadStatus(desktop, session);
  EXPECT_TRUE(lost.connected);
  EXPECT_EQ(lost.state, dcsClosed);
  EXPECT_EQ(lost.reason, crClosedDueToConnectionLost);
}

TEST_F(RelayServiceTest, RefusesWrongKeysAndThenTheAddressForAWhile) {
  admin->AddTunnel("meter", 1);
  limits.authFailuresPerWindow = 3;
  Start();
  // Each wrong key is answered and its connection closed; the third failure reaches
  // authFailuresPerWindow, which is set to 3 here.
  for (int i = 0; i < 3; ++i) {
    RelayTestClient desktop(service->ClientPort());
    ByteString reply;
    Authorize(desktop, "NOT-A-KEY", &reply);
    EXPECT_EQ(reply, ByteString("\x01\x00", 2));
    EXPECT_TRUE(ClosedByService(desktop));
  }
  RelayTestClient blocked(service->ClientPort());
  EXPECT_EQ(blocked.ReadUntilClosed(), "");  // not even a hello
  RelayTestClient elsewhere(service->ClientPort(), 5s, "127.0.0.2");
  EXPECT_NO_THROW(elsewhere.ReadHello(kInitialKey));
  // The refusal is logged, but the key that was sent never is.
  const std::string log = AllLog();
  EXPECT_NE(log.find("refused: an unknown tunnel key"), std::string::npos);
  EXPECT_EQ(log.find("NOT-A-KEY"), std::string::npos);
}

TEST_F(RelayServiceTest, AWrongChallengeAnswerIsRefusedEvenWithAGoodKey) {
  const std::string key = admin->AddTunnel("meter", 1);
  Start();
  RelayTestClient desktop(service->ClientPort());
  const ByteString session = desktop.ReadHello(kInitialKey);
  // Only the lowest bit of the challenge answer is flipped, so everything but the answer is right,
  // and the reply is still a refusal.
  desktop.Send(0, BuildAuthorizationRequest(desktop.ChallengeCrc() ^ 1, key, "1.0.0.1"), session);
  EXPECT_EQ(desktop.ReadType(kRelayControlMessage, session).payload, ByteString("\x01\x00", 2));
}

TEST_F(RelayServiceTest, ASecondDesktopElsewhereIsRefusedOrTakesOver) {
  const std::string key = admin->AddTunnel("meter", 1);
  admin->SetDevice("meter", "IMEI-1");
  Start();
  TestDevice device(service->DevicePort(), "IMEI-1\n");
  // Waiting for this log line makes sure the device has joined before any desktop arrives.
  ASSERT_TRUE(Logged("joins tunnel \"meter\""));

  RelayTestClient first(service->ClientPort());
  const ByteString firstKey = Authorize(first, key);
  EXPECT_EQ(ReadStatus(first, firstKey).state, dcsConnected);

  // Without a takeover request: refused once its grace is over, naming the holder.
  RelayTestClient second(service->ClientPort(), 5s, "127.0.0.2");
  const ByteString secondKey = Authorize(second, key);
  const Status refused = ReadStatus(second, secondKey);
  EXPECT_EQ(refused.state, dcsClosed);
  EXPECT_EQ(refused.reason, crClosedDueToOpenErrorDueToInterferedTunnel);
  EXPECT_EQ(refused.extended, "127.0.0.1");
  EXPECT_TRUE(ClosedByService(second));

  // Settings without the request: refused at once.
  RelayTestClient third(service->ClientPort(), 5s, "127.0.0.2");
  const ByteString thirdKey = Authorize(third, key);
  // Settings that open the port without Force=true are refused without waiting out the grace.
  SendSettings(third, thirdKey, "PortOpened: True, Speed=9600, DataBits=8, Parity=none, StopBits=1");
  EXPECT_EQ(ReadStatus(third, thirdKey).reason, crClosedDueToOpenErrorDueToInterferedTunnel);

  // With it: the first desktop is told who took over and closed; the device now serves the new one.
  RelayTestClient taker(service->ClientPort(), 5s, "127.0.0.2");
  const ByteString takerKey = Authorize(taker, key);
  // Force=true in the settings asks to take over: the first desktop learns the new holder's
  // address, and the device's data now flows to the taker.
  SendSettings(taker, takerKey, "PortOpened: True, Speed=9600, DataBits=8, Parity=none, StopBits=1 Force=true");
  const Status taken = ReadStatus(first, firstKey);
  EXPECT_EQ(taken.state, dcsClosed);
  EXPECT_EQ(taken.reason, crClosedDueToInterferedTunnel);
  EXPECT_EQ(taken.extended, "127.0.0.2");
  EXPECT_TRUE(ClosedByService(first));
  EXPECT_EQ(ReadStatus(taker, takerKey).state, dcsConnected);
  SendData(taker, takerKey, "ping");
  EXPECT_EQ(device.Read(4), "ping");
  device.Write("pong");
  EXPECT_EQ(ReadData(taker, takerKey, 4), "pong");
}

TEST_F(RelayServiceTest, AWaitingDesktopGetsTheTunnelWhenItsHolderLeaves) {
  const std::string key = admin->AddTunnel("meter", 1);
  // A long grace keeps the second desktop waiting, rather than refused, while the test runs.
  timings.interferenceGraceMs = 10000;
  Start();
  auto first = std::make_unique<RelayTestClient>(service->ClientPort());
  const ByteString firstKey = Authorize(*first, key);
  ReadStatus(*first, firstKey);
  RelayTestClient second(service->ClientPort(), 5s, "127.0.0.2");
  const ByteString secondKey = Authorize(second, key);
  // The log confirms that the second desktop is waiting on the first before the first disconnects.
  ASSERT_TRUE(Logged("is held by 127.0.0.1"));
  first.reset();
  EXPECT_EQ(ReadStatus(second, secondKey).state, dcsConnecting);  // its own device state, not a refusal
}

TEST_F(RelayServiceTest, ASilentDesktopIsGivenUp) {
  const std::string key = admin->AddTunnel("meter", 1);
  // The desktop sends nothing after authorizing, so once clientSilenceMs has passed the service
  // closes it.
  timings.keepAliveMs = 50;
  timings.clientSilenceMs = 300;
  Start();
  RelayTestClient desktop(service->ClientPort());
  const ByteString session = Authorize(desktop, key);
  EXPECT_TRUE(ClosedByService(desktop));
  EXPECT_TRUE(Logged("closed: the desktop went silent"));
}

TEST_F(RelayServiceTest, TheSameDesktopAgainReplacesItsOldConnection) {
  const std::string key = admin->AddTunnel("meter", 1);
  Start();
  RelayTestClient old(service->ClientPort());
  const ByteString oldKey = Authorize(old, key);
  ReadStatus(old, oldKey);
  // The same address connecting again with the same key replaces the old connection instead of
  // counting as interference.
  RelayTestClient fresh(service->ClientPort());
  const ByteString freshKey = Authorize(fresh, key);
  EXPECT_EQ(ReadStatus(fresh, freshKey).state, dcsConnecting);
  EXPECT_TRUE(ClosedByService(old));
}

TEST_F(RelayServiceTest, DevicesNameThemselvesOrAreClosed) {
  admin->AddTunnel("meter", 1);
  admin->SetDevice("meter", "IMEI-1");
  Start();
  struct Case {
    std::string firstLine;
    const char* logged;
  };
  // IMEI-9 belongs to no tunnel; an empty line, or one without its line end, runs past identifyMs;
  // an over-long line, one with a space and one with a control byte are not identities.
  const Case cases[] = {
      {"IMEI-9\r\n", "(IMEI-9): closed: no tunnel has this device"},
      {"", "closed: it did not name itself in time"},
      {"IMEI", "closed: it did not name itself in time"},
      {std::string(200, 'A'), "closed: its first line is not an identity"},
      {"IMEI-1 something-else\r\n", "closed: its first line is not an identity"},
      {"IM\x01EI\n", "closed: its first line is not an identity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.firstLine);
    TestDevice device(service->DevicePort(), c.firstLine);
    EXPECT_TRUE(device.ClosedByService());
    EXPECT_TRUE(Logged(c.logged)) << AllLog();
  }
  // A second connection of the same device replaces the first.
  TestDevice first(service->DevicePort(), "IMEI-1\r\n");
  ASSERT_TRUE(Logged("(IMEI-1): joins tunnel"));
  TestDevice second(service->DevicePort(), "IMEI-1\r\n");
  EXPECT_TRUE(first.ClosedByService());
  EXPECT_TRUE(Logged("replaced by a new connection of the same device"));
}

TEST_F(RelayServiceTest, AnAgentGetsTheDesktopsSettingsInFrames) {
  const std::string key = admin->AddTunnel("meter", 1);
  admin->SetDevice("meter", "IMEI-1");
  Start();
  RelayTestClient desktop(service->ClientPort());
  const ByteString session = Authorize(desktop, key);
  ReadStatus(desktop, session);
  const std::string settings = "PortOpened: True, Speed=19200, DataBits=7, Parity=even, StopBits=2";
  SendSettings(desktop, session, settings);
  ASSERT_TRUE(Logged("authorized for tunnel"));

  // DeviceAgentHello makes the device speak in frames; the settings the desktop sent earlier
  // arrive first, as one frame of three header bytes plus the text.
  TestDevice agent(service->DevicePort(), DeviceAgentHello("IMEI-1"));
  // The settings the desktop set before the agent came, then data; its keep-alives keep it joined.
  EXPECT_EQ(agent.Read(3 + settings.size()), EncodeDeviceFrame(DeviceFrameKind::Settings, settings));
  EXPECT_EQ(ReadStatus(desktop, session).state, dcsConnected);
  SendData(desktop, session, "abc");
  // Six bytes are one header plus abc. While the first three match an empty keep-alive frame they
  // are dropped and three more are read, so a keep-alive followed by half a data frame shifts into
  // the whole data frame.
  std::string frame = agent.Read(6);
  while (frame == EncodeDeviceFrame(DeviceFrameKind::KeepAlive, {}) + frame.substr(3)) {
    frame = frame.substr(3) + agent.Read(3);
  }
  EXPECT_EQ(frame, EncodeDeviceFrame(DeviceFrameKind::Data, "abc"));
  // The agent sends one keep-alive and then nothing, so after agentSilenceMs the service closes
  // it.
  agent.Write(EncodeDeviceFrame(DeviceFrameKind::Data, "xyz") + EncodeDeviceFrame(DeviceFrameKind::KeepAlive, {}));
  EXPECT_EQ(ReadData(desktop, session, 3), "xyz");
  // A silent agent is given up.
  EXPECT_TRUE(agent.ClosedByService());
  EXPECT_TRUE(Logged("closed: the agent went silent"));
}

TEST_F(RelayServiceTest, AdminChangesReachLiveTunnels) {
  const std::string key = admin->AddTunnel("meter", 1);
  admin->SetDevice("meter", "IMEI-1");
  Start();
  RelayTestClient desktop(service->ClientPort());
  const ByteString session = Authorize(desktop, key);
  ReadStatus(desktop, session);
  TestDevice device(service->DevicePort(), "IMEI-1\r\n");
  EXPECT_EQ(ReadStatus(desktop, session).state, dcsConnected);

  // Changes go through the separate admin connection and must reach the running service: a new
  // device identity drops the connected device, a rekey drops the desktop that used the old key,
  // and removal drops both.
  admin->SetDevice("meter", "IMEI-2");
  EXPECT_TRUE(device.ClosedByService());
  const std::string newKey = admin->RekeyTunnel("meter");
  EXPECT_TRUE(ClosedByService(desktop));
  RelayTestClient again(service->ClientPort());
  const ByteString againKey = Authorize(again, newKey);
  TestDevice replaced(service->DevicePort(), "IMEI-2\r\n");
  ReadStatus(again, againKey);
  admin->RemoveTunnel("meter");
  EXPECT_TRUE(ClosedByService(again));
  EXPECT_TRUE(replaced.ClosedByService());
  EXPECT_TRUE(Logged("tunnel \"meter\" was removed"));
}

TEST_F(RelayServiceTest, GarbageClosesOnlyItsOwnConnection) {
  const std::string key = admin->AddTunnel("meter", 1);
  Start();
  RelayTestClient good(service->ClientPort());
  const ByteString session = Authorize(good, key);
  ReadStatus(good, session);
  // Three malformed inputs, 70000 random bytes and two short hand-built sequences, must each close
  // only their own connection.
  const std::string junk[] = {Pattern(70000, 3), std::string("\x83\xFF", 2) + std::string(1023, 'x'),
                              std::string("\x00\x05hello", 7)};
  for (const std::string& bytes : junk) {
    RelayTestClient bad(service->ClientPort());
    bad.ReadHello(kInitialKey);
    try {
      bad.SendRaw(bytes);
    } catch (const std::exception&) {
      // the service may close before everything is written
    }
    EXPECT_TRUE(ClosedByService(bad));
  }
  EXPECT_TRUE(Logged("bad input"));
  // The authorized desktop can still send, and new connections still get a hello.
  SendData(good, session, "still here");  // nothing happens to the tunnel's desktop
  RelayTestClient later(service->ClientPort());
  EXPECT_NO_THROW(later.ReadHello(kInitialKey));
}

TEST_F(RelayServiceTest, ADeviceThatDoesNotReadSlowsTheDesktopInsteadOfGrowingMemory) {
  const std::string key = admin->AddTunnel("meter", 1);
  admin->SetDevice("meter", "IMEI-1");
  // With a 64 KiB high mark and a 16 KiB low mark, a device that never reads must stop the service
  // from taking in more desktop data.
  limits.highWater = 64 << 10;
  limits.lowWater = 16 << 10;
  Start();
  TestDevice device(service->DevicePort(), "IMEI-1\r\n");
  ASSERT_TRUE(Logged("joins tunnel"));
  // A 2 s timeout on this client lets a stalled send end in RelayTimeout long before all 2000
  // messages of 60000 bytes are written.
  RelayTestClient desktop(service->ClientPort(), 2s);
  const ByteString session = Authorize(desktop, key);
  EXPECT_EQ(ReadStatus(desktop, session).state, dcsConnected);
  // Far more than the socket buffers and the service's queue hold: the desktop's writes must stall.
  const std::string payload = Pattern(60000, 4);
  size_t sent = 0;
  try {
    for (; sent < 2000; ++sent) SendData(desktop, session, payload);
  } catch (const test::RelayTimeout&) {
  }
  EXPECT_LT(sent, 2000u);
  // Once the device reads, what was written arrives in order.
  std::string expected;
  // Only the messages whose send completed are expected, in order, once the device finally reads.
  for (size_t i = 0; i < sent; ++i) expected += payload;
  EXPECT_EQ(device.Read(expected.size(), 30s), expected);
}

}  // namespace
}  // namespace orv::relayd
