// The reference relay service driven over loopback by a minimal client built on the codec.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/trafficMonU.h"
#include "relay/XXTEA.h"
#include "relay_sim_server.h"
#include "relay_test_client.h"
#include "settings/relay_settings.h"
#include "support/test_support.h"

namespace orv::relaysim {
namespace {

using test::RelayTestClient;

// Deciphers the hello of every connection; all later messages use the session key that the hello
// carries.
const ByteString kInitialKey = ParseHex(kDemoRelayKeyHex);

// Each int is truncated to a char, so {0xA1} gives the single byte A1.
ByteString Bytes(std::initializer_list<int> values) {
  ByteString out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

class RelaySimTest : public ::testing::Test {
 protected:
  // The recorder points at the fixture's own record, so every event the server logs can later be
  // waited for through Await.
  void Serve(const std::string& scenarioJson) {
    ServerOptions options;
    options.initialKey = kInitialKey;
    options.scenario = ParseScenario(nlohmann::json::parse(scenarioJson));
    options.recorder = &record;
    server = std::make_unique<RelaySimServer>(std::move(options));
    server->Start();
  }
  std::unique_ptr<RelayTestClient> Connect() { return std::make_unique<RelayTestClient>(server->Port()); }

  // The first record of `event` (on connection `conn`, when given).
  Record Await(const std::string& event, int conn = 0) {
    const auto found = record.WaitFor([&](const Record& line) {
      return line["event"] == event && (conn == 0 || (line.contains("conn") && line["conn"] == conn));
    });
    if (!found) {
      ADD_FAILURE() << "no \"" << event << "\" record";
      return Record::object();
    }
    return *found;
  }

  MemoryRecorder record;  // declared first: the server writes to it until it is gone
  std::unique_ptr<RelaySimServer> server;
};

constexpr const char* kEchoScenario = R"({
  "tunnels": {
    "ECHO": {
      "verdict": "accept",
      "description": { "TunnelId": 7, "TunnelLocalInterfaceId": 1, "TunnelName": "Эхо",
                       "TunnelDesc": "d", "TunnelParamsDesc": "p" },
      "keepalive_ms": 0
    }
  }
})";

// The hello arrives as type 0, ciphered with the initial key: a zero byte, an 8-byte challenge and
// a 16-byte session key.
TEST_F(RelaySimTest, HandshakeSwitchesToTheSessionKeyAndAcceptsWithTheDescription) {
  Serve(kEchoScenario);
  auto client = Connect();
  const RelayTestClient::Message hello = client->Read(kInitialKey);
  ASSERT_EQ(hello.type, 0);
  ASSERT_EQ(hello.payload.size(), 25u);
  EXPECT_EQ(hello.payload[0], '\0');
  // The challenge is stored in the client because ChallengeCrc derives the CRC that the
  // authorization request must carry from it.
  client->challenge = hello.payload.substr(1, 8);
  const ByteString sessionKey = hello.payload.substr(9, 16);
  EXPECT_NE(sessionKey, kInitialKey);

  client->Send(0, BuildAuthorizationRequest(client->ChallengeCrc(), "ECHO", "1.0.0.1"), sessionKey);
  const RelayTestClient::Message reply = client->Read(sessionKey);
  EXPECT_EQ(reply.type, 0);
  // 01 01 04, id, interface, then four texts behind 16-bit lengths; the name travels in Windows-1251.
  EXPECT_EQ(HexText(reply.payload),
            "010104070100"
            "03DDF5EE"
            "000164"
            "0000"
            "000170");

  const Record auth = Await("auth");
  EXPECT_EQ(auth["tunnel_key"], "ECHO");
  EXPECT_EQ(auth["crc_ok"], true);
  EXPECT_EQ(auth["version"], "1.0.0.1");
  EXPECT_EQ(auth["verdict"], "accept");
  EXPECT_EQ(Await("hello")["challenge"], HexText(client->challenge));
}

TEST_F(RelaySimTest, EveryConnectionGetsItsOwnSessionKey) {
  Serve(kEchoScenario);
  auto first = Connect();
  auto second = Connect();
  // ReadHello returns each connection's session key, and the two must differ.
  EXPECT_NE(first->ReadHello(kInitialKey), second->ReadHello(kInitialKey));
}

struct ReplyCase {
  const char* name;
  const char* tunnel;  // scenario entry for the key "K"
  const char* key;     // key the client sends
  // When set, the client corrupts the CRC it sends.
  bool wrongCrc;
  const char* expectedHex;  // "${PORT}" stands for the service's port, in hex text
  const char* verdict;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class RelaySimReplyTest : public RelaySimTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(RelaySimReplyTest, RepliesAsTheScenarioSays) {
  const ReplyCase& c = GetParam();
  Serve(std::string(R"({"tunnels": {"K": )") + c.tunnel + "}}");
  auto client = Connect();
  const ByteString sessionKey = client->ReadHello(kInitialKey);
  // XOR with 0x0101 changes both CRC bytes, so the sent value can never equal the right one.
  const uint16_t crc = static_cast<uint16_t>(client->ChallengeCrc() ^ (c.wrongCrc ? 0x0101 : 0));
  client->Send(0, BuildAuthorizationRequest(crc, c.key, "1.0.0.1"), sessionKey);
  const RelayTestClient::Message reply = client->ReadType(0, sessionKey);

  std::string expected = c.expectedHex;
  // The decimal port digits become hex text of their characters, so port 40123 gives 3430313233.
  const std::string port = HexText(std::to_string(server->Port()));
  // 7 is the length of "${PORT}", and only its first occurrence is replaced.
  if (const size_t at = expected.find("${PORT}"); at != std::string::npos) expected.replace(at, 7, port);
  EXPECT_EQ(HexText(reply.payload), expected);
  const Record auth = Await("auth");
  EXPECT_EQ(auth["verdict"], c.verdict);
  EXPECT_EQ(auth["crc_ok"], !c.wrongCrc);
}

// In these payloads, refusal is 01 then the refuse code. A redirect's validity is 16 bits (30 =
// 001E, 5 = 0005). The "length" override is written as is (300 = 012C) even though the server text
// is one byte. reply_hex replaces the whole reply.
INSTANTIATE_TEST_SUITE_P(
    Verdicts, RelaySimReplyTest,
    ::testing::Values(
        ReplyCase{"AcceptWithoutDescription", R"({"verdict": "accept"})", "K", false, "0101", "accept"},
        ReplyCase{"UnknownKeyRefused", R"({"verdict": "accept"})", "X", false, "0100", "refuse"},
        ReplyCase{"RefuseCode", R"({"verdict": "refuse", "refuse_code": 7})", "K", false, "0107", "refuse"},
        ReplyCase{"WrongCrcRefused", R"({"verdict": "accept"})", "K", true, "0100", "refuse"},
        // 01 01 02, L = 15, "127.0.0.1:" and the port, validity 30 s.
        ReplyCase{"Redirect",
                  R"({"verdict": "redirect", "redirect": {"server": "127.0.0.1:${PORT}", "validity_s": 30}})", "K",
                  false, "010102000F3132372E302E302E313A${PORT}001E", "redirect"},
        ReplyCase{"RedirectValidityZero", R"({"verdict": "redirect", "redirect": {"server": "h", "validity_s": 0}})",
                  "K", false, "0101020001680000", "redirect"},
        ReplyCase{"RedirectLengthOverride",
                  R"({"verdict": "redirect", "redirect": {"server": "h", "validity_s": 5, "length": 300}})", "K", false,
                  "010102012C680005", "redirect"},
        ReplyCase{"RawReply", R"({"verdict": "accept", "reply_hex": "0101FF"})", "K", false, "0101FF", "accept"}),
    test::ByCaseName());

// The 5000 data bytes make a 5002-byte payload. With at most 1023 bytes per fragment (10-bit
// length), that is 5 fragments in each direction.
TEST_F(RelaySimTest, EchoesDataRecordsSettingsAndIgnoresDataBeforeAuthorization) {
  Serve(kEchoScenario);
  auto client = Connect();
  const ByteString sessionKey = client->ReadHello(kInitialKey);
  client->Send(5, DataPayload("early"), sessionKey);  // not yet authorized: dropped
  client->Send(0, BuildAuthorizationRequest(client->ChallengeCrc(), "ECHO", "1.0.0.1"), sessionKey);
  ASSERT_EQ(client->ReadType(0, sessionKey).payload.substr(0, 2), Bytes({1, 1}));

  // 30 bytes: 05 02 and the 28 characters of the settings text.
  client->Send(5, ByteString("\x05\x02PortOpened: True, Speed=9600", 30), sessionKey);
  ByteString big(5000, '\0');
  // i * 7 truncated to a char spreads the values over every byte, zero included.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  client->Send(5, DataPayload(big), sessionKey);  // several fragments each way
  // The settings are not echoed: the first message back is the data.
  const RelayTestClient::Message echo = client->ReadType(5, sessionKey);
  EXPECT_EQ(echo.payload, DataPayload(big));

  EXPECT_EQ(Await("ignored")["reason"], "before authorization");
  EXPECT_EQ(Await("settings")["text"], "PortOpened: True, Speed=9600");
  // Two data records are expected: "in" for what the client sent, then "out" for the echo.
  const auto data = record.WaitForCount([](const Record& l) { return l["event"] == "data"; }, 2);
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0]["dir"], "in");
  EXPECT_EQ(data[0]["hex"], HexText(big));
  EXPECT_EQ(data[1]["dir"], "out");
}

// With keepalive_ms 20 the service sends empty type-2 messages on its own. The client answers with
// one, and both directions must be recorded.
TEST_F(RelaySimTest, SendsKeepAlivesAndRecordsTheClients) {
  Serve(R"({"tunnels": {"K": {"verdict": "accept", "keepalive_ms": 20}}})");
  auto client = Connect();
  const ByteString sessionKey = client->Authorize(kInitialKey, "K");
  // Skips the accept reply so that the next reads see only keepalives.
  client->ReadType(0, sessionKey);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(client->ReadType(2, sessionKey).payload.empty());
  client->Send(2, ByteString(), sessionKey);
  EXPECT_EQ(Await("keepalive", 1)["dir"], "out");
  EXPECT_TRUE(record.WaitFor([](const Record& l) { return l["event"] == "keepalive" && l["dir"] == "in"; }));
}

// after_auth steps follow the reply in list order: the status, the data (both at 0 ms), then a raw
// type-6 message at 10 ms. In the status, "w" takes length 0001, then connected 01, state 03,
// close reason 05 (given by name), and an 8-byte extended text.
TEST_F(RelaySimTest, DatasourceStatusAndDataFollowTheAuthorizationInOrder) {
  Serve(R"({"tunnels": {"K": {"verdict": "accept", "keepalive_ms": 0, "after_auth": [
    {"at_ms": 0, "datasource": {"web_params": "w", "connected": true, "state": "dcsClosed",
                                "close_reason": "crClosedDueToInterferedTunnel", "extended": "10.1.2.3"}},
    {"at_ms": 0, "data_hex": "A1B2"},
    {"at_ms": 10, "message": {"type": 6, "payload_hex": "0102"}}
  ]}}})");
  auto client = Connect();
  const ByteString sessionKey = client->Authorize(kInitialKey, "K");
  EXPECT_EQ(client->Read(sessionKey).type, 0);
  const RelayTestClient::Message status = client->Read(sessionKey);
  EXPECT_EQ(status.type, 5);
  EXPECT_EQ(HexText(status.payload),
            "0502"
            "000177"
            "010305"
            "0008" +
                HexText("10.1.2.3"));
  EXPECT_EQ(client->Read(sessionKey).payload, Bytes({5, 1, 0xA1, 0xB2}));
  const RelayTestClient::Message other = client->Read(sessionKey);
  EXPECT_EQ(other.type, 6);
  EXPECT_EQ(other.payload, Bytes({1, 2}));
}

// before_reply messages go out while the 20 ms reply delay runs: data "x" first, the keepalive at
// 5 ms, and the accept 01 01 last.
TEST_F(RelaySimTest, BeforeReplyMessagesArriveBetweenRequestAndReply) {
  Serve(R"({"tunnels": {"K": {"verdict": "accept", "reply_delay_ms": 20,
            "before_reply": [{"data_text": "x"}, {"at_ms": 5, "keepalive": true}]}}})");
  auto client = Connect();
  const ByteString sessionKey = client->Authorize(kInitialKey, "K");
  EXPECT_EQ(client->Read(sessionKey).payload, ByteString("\x05\x01x", 3));
  EXPECT_EQ(client->Read(sessionKey).type, 2);
  EXPECT_EQ(client->Read(sessionKey).payload, Bytes({1, 1}));
}

// Attempts are counted per key across connections: the first gets the redirect, the second the
// refusal, and later ones the tunnel's base accept.
TEST_F(RelaySimTest, AttemptsPerKeyThenTheBaseBehaviour) {
  Serve(R"({"tunnels": {"K": {"verdict": "accept",
            "attempts": [{"verdict": "redirect", "redirect": {"server": "h:1", "validity_s": 0}},
                         {"verdict": "refuse"}]}}})");
  std::vector<ByteString> replies;
  for (int i = 0; i < 4; ++i) {
    auto client = Connect();
    const ByteString sessionKey = client->Authorize(kInitialKey, "K");
    // Three bytes are enough to tell a redirect (01 01 02) apart; the two-byte replies come back
    // whole because substr stops at the end.
    replies.push_back(client->ReadType(0, sessionKey).payload.substr(0, 3));
  }
  EXPECT_EQ(replies, (std::vector<ByteString>{Bytes({1, 1, 2}), Bytes({1, 0}), Bytes({1, 1}), Bytes({1, 1})}));
}

// Connection 1 follows the first plan entry: it gets no hello and is closed by the service after
// 50 ms.
TEST_F(RelaySimTest, ConnectionPlanWithholdsTheHelloAndClosesOnTime) {
  Serve(R"({"connections": [{"hello": false, "close_after_ms": 50}], "tunnels": {"K": {"verdict": "accept"}}})");
  auto silent = Connect();
  EXPECT_EQ(silent->ReadUntilClosed(), "");  // not a byte before the service closed it
  EXPECT_EQ(Await("disconnect", 1)["reason"], "close_after_ms");
  EXPECT_EQ(Await("connect", 1)["hello"], false);

  auto next = Connect();  // the list is used up: the default plan says hello
  const ByteString sessionKey = next->Authorize(kInitialKey, "K");
  EXPECT_EQ(next->ReadType(0, sessionKey).payload, Bytes({1, 1}));
}

// A "silent" verdict is recorded but never answered. With close_after_ms on the accepted tunnel,
// the service closes the connection itself, but only after the reply and the "bye" data have gone
// out.
TEST_F(RelaySimTest, SilentVerdictNeverAnswersAndCloseAfterAuthorizationFlushesFirst) {
  Serve(R"({"tunnels": {"S": {"verdict": "silent"},
                        "C": {"verdict": "accept", "close_after_ms": 30, "after_auth": [{"data_text": "bye"}]}}})");
  auto closing = Connect();
  const ByteString key = closing->Authorize(kInitialKey, "C");
  const ByteString rest = closing->ReadUntilClosed();
  EXPECT_FALSE(rest.empty());  // the reply and the data went out before the close
  EXPECT_EQ(Await("disconnect", 1)["by"], "service");

  // This is the second connection, so its auth record is awaited with conn 2.
  RelayTestClient silent(server->Port());
  const ByteString silentKey = silent.Authorize(kInitialKey, "S");
  EXPECT_EQ(Await("auth", 2)["verdict"], "silent");
  silent.SetTimeout(std::chrono::milliseconds(200));  // only the reply that never comes is waited for briefly
  EXPECT_THROW(silent.Read(silentKey), test::RelayTimeout);
}

// 300 characters need more than the one length byte can say; the byte holds 300 mod 256 = 44, and
// the service still reads all 300.
TEST_F(RelaySimTest, AKeyOf300CharactersIsReadWhole) {
  const std::string longKey(300, 'k');
  Serve(R"({"tunnels": {")" + longKey + R"(": {"verdict": "accept"}}})");
  auto client = Connect();
  const ByteString sessionKey = client->Authorize(kInitialKey, longKey);
  EXPECT_EQ(client->ReadType(0, sessionKey).payload, Bytes({1, 1}));
  const Record auth = Await("auth");
  EXPECT_EQ(auth["key_length"], 300);
  EXPECT_EQ(auth["key_length_byte"], 44);
}

TEST_F(RelaySimTest, TcpDeviceExchangesRawBytesWithTheTunnel) {
  Serve(R"({"tunnels": {"D": {"verdict": "accept", "device": {"mode": "tcp"}}}})");
  // In tcp mode the key has its own port, where a raw TCP peer stands in for the device.
  const auto devicePort = server->DevicePort("D");
  ASSERT_TRUE(devicePort.has_value());
  RelayTestClient device(*devicePort);
  // The device must be attached before the tunnel is authorized, or the bytes sent next would have
  // no tunnel to reach.
  Await("device_connect");

  auto client = Connect();
  const ByteString sessionKey = client->Authorize(kInitialKey, "D");
  client->ReadType(0, sessionKey);
  device.SendRaw("ping");
  // Raw bytes from the device reach the client as a type-5 data payload; data from the client goes
  // back to the device raw, without 05 01.
  EXPECT_EQ(client->ReadType(5, sessionKey).payload, DataPayload("ping"));
  client->Send(5, DataPayload("pong"), sessionKey);
  uint8_t got[4];
  device.ReadExactly(got, 4);
  EXPECT_EQ(ByteString(reinterpret_cast<char*>(got), 4), "pong");
}

// Distinct bytes per client (built by appending: GCC 12 misreads "n" + to_string at -O3).
ByteString Tag(int i) {
  ByteString tag(1, 'n');
  tag += std::to_string(i);
  return tag;
}

// All 40 connect before any authorizes, so every connection is open at once while the handshakes
// run.
TEST_F(RelaySimTest, ServesManyConnectionsAtOnce) {
  Serve(kEchoScenario);
  constexpr int kClients = 40;
  std::vector<std::unique_ptr<RelayTestClient>> clients;
  std::vector<ByteString> keys;
  for (int i = 0; i < kClients; ++i) clients.push_back(Connect());
  for (auto& client : clients) keys.push_back(client->Authorize(kInitialKey, "ECHO"));
  for (int i = 0; i < kClients; ++i) {
    clients[i]->ReadType(0, keys[i]);
    clients[i]->Send(5, DataPayload(Tag(i)), keys[i]);
  }
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(clients[i]->ReadType(5, keys[i]).payload, DataPayload(Tag(i)));
}

TEST_F(RelaySimTest, AClientThatDoesNotReadIsHeldBackAndTheOthersGoOn) {
  Serve(kEchoScenario);
  RelayTestClient hog(server->Port());
  // A small receive buffer makes the unread echoes fill the socket quickly.
  hog.Socket().set_option(asio::socket_base::receive_buffer_size(4096));
  const ByteString hogKey = hog.Authorize(kInitialKey, "ECHO");
  hog.ReadType(0, hogKey);
  hog.SetTimeout(std::chrono::milliseconds(1500));  // a write stalled this long: the service stopped reading

  // Echoes pile up unread; the service must stop reading this client rather than queue without end.
  const ByteString chunk = DataPayload(ByteString(60000, 'h'));
  // 64 << 20 = 67108864 bytes.
  constexpr size_t kLimit = size_t{64} << 20;
  size_t written = 0;
  try {
    // Send throws RelayTimeout once a single write has stalled for the 1.5 s set above, which ends
    // the loop early.
    for (; written < kLimit; written += chunk.size()) hog.Send(5, chunk, hogKey);
  } catch (const test::RelayTimeout&) {
  }
  EXPECT_LT(written, kLimit) << "the service kept reading a client that never reads";

  // A new client must still get through the handshake and an echo while the hog stays connected.
  auto other = Connect();
  const ByteString otherKey = other->Authorize(kInitialKey, "ECHO");
  other->ReadType(0, otherKey);
  other->Send(5, DataPayload("ok"), otherKey);
  EXPECT_EQ(other->ReadType(5, otherKey).payload, DataPayload("ok"));
}

TEST_F(RelaySimTest, StopClosesEveryConnection) {
  Serve(kEchoScenario);
  auto client = Connect();
  client->ReadHello(kInitialKey);
  Await("hello");
  // Stop must close the open connection with the reason "service stopped" and then write a stop
  // record.
  server->Stop();
  client->ReadUntilClosed();
  EXPECT_EQ(Await("disconnect")["reason"], "service stopped");
  Await("stop");
}

// --- Bad input costs the connection that sent it, nothing else ------------------------------------

struct GarbageCase {
  const char* name;
  ByteString (*build)(const ByteString& sessionKey);
  // Each case carries a name, a builder of the raw bytes to send given the connection's session
  // key, and the expected reason.
  const char* reason;  // how the record's reason begins; nullptr: the service only has to survive
};

// Bit 15 is "more", the type starts at bit 10, and the length fills the low 10 bits. For example,
// Header(true, 5, 1023) = 0x8000 | 0x1400 | 0x3FF = 0x97FF, sent as 97 FF. Lengths above 1023
// would spill into the type bits.
ByteString Header(bool more, int type, size_t n) {
  const int h = (more ? 0x8000 : 0) | type << 10 | static_cast<int>(n);
  return Bytes({h >> 8, h & 0xFF});
}

// 65 fragments of 1023 bytes make 66495 bytes, over 65535, and none of them ends the message.
ByteString Oversize(const ByteString&) {
  ByteString wire;
  for (int i = 0; i < 65; ++i) wire += Header(true, 5, 1023) + ByteString(1023, 'x');
  return wire;
}
// Each empty fragment is a 2-byte header with "more" set. kMaxPendingRaw / 2 + 8 of them make
// kMaxPendingRaw + 16 bytes, more than the pending limit, without a single payload byte.
ByteString EmptyFragmentFlood(const ByteString&) {
  ByteString wire;
  for (size_t i = 0; i < kMaxPendingRaw / 2 + 8; ++i) wire += Header(true, 5, 0);
  return wire;
}
// A correctly ciphered type-0 message whose 3-byte payload is far too short for an authorization
// request.
ByteString MalformedRequest(const ByteString& key) { return EncodeRelayMessage(0, "abc", key); }
ByteString ZeroLengthWord(const ByteString& key) {
  // Deciphers to a length word of 0, which no honest writer produces.
  const auto words = XXTEA::EncryptWords({0x41414141u, 0u}, XXTEA::BytesToWords(key, false));
  return Header(false, 0, 8) + XXTEA::WordsToBytes(words, false);
}
ByteString RandomBytes(const ByteString&) {
  // The fixed seed sends the same 8192 bytes on every run.
  std::mt19937 random(12345);
  ByteString wire;
  for (int i = 0; i < 8192; ++i) wire.push_back(static_cast<char>(random()));
  return wire;
}

void PrintTo(const GarbageCase& c, std::ostream* os) { *os << c.name; }

class RelaySimGarbageTest : public RelaySimTest, public ::testing::WithParamInterface<GarbageCase> {};

// The good connection is authorized first; the bad one, as connection 2, sends its bytes and is
// dropped. Afterwards the good connection must still echo, and a new connection must still be
// accepted.
TEST_P(RelaySimGarbageTest, CostsOnlyThatConnection) {
  Serve(kEchoScenario);
  auto good = Connect();
  const ByteString goodKey = good->Authorize(kInitialKey, "ECHO");
  good->ReadType(0, goodKey);

  {
    auto bad = Connect();
    const ByteString badKey = bad->ReadHello(kInitialKey);
    try {
      bad->SendRaw(GetParam().build(badKey));
      // Only cases with an expected reason wait for the service to close the connection;
      // RandomBytes only has to leave the service running.
      if (GetParam().reason) bad->ReadUntilClosed();
    } catch (const std::exception&) {
      // The service may close while the garbage is still being written.
    }
  }
  if (GetParam().reason) {
    // Only the start of the reason is compared, so text after it may vary.
    EXPECT_TRUE(Await("bad_input", 2)["reason"].get<std::string>().starts_with(GetParam().reason));
  }

  good->Send(5, DataPayload("still here"), goodKey);
  EXPECT_EQ(good->ReadType(5, goodKey).payload, DataPayload("still here"));
  auto later = Connect();
  const ByteString laterKey = later->Authorize(kInitialKey, "ECHO");
  EXPECT_EQ(later->ReadType(0, laterKey).payload.substr(0, 2), Bytes({1, 1}));
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, RelaySimGarbageTest,
    ::testing::Values(GarbageCase{"Oversize", Oversize, "message longer than 65535 bytes"},
                      GarbageCase{"EmptyFragmentFlood", EmptyFragmentFlood, "unfinished message too long"},
                      GarbageCase{"MalformedRequest", MalformedRequest, "malformed authorization request"},
                      GarbageCase{"ZeroLengthWord", ZeroLengthWord, "undecipherable message"},
                      GarbageCase{"RandomBytes", RandomBytes, nullptr}),
    test::ByCaseName());

}  // namespace
}  // namespace orv::relaysim
