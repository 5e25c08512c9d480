// The relay session's parts one by one, on a TCP link without a network: the control messages, the
// datasource status, the send pass, the idle work and the texts and layouts they use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/notifications.h"
#include "core/trafficMonU.h"
#include "fake_tcp.h"
#include "session/ansi_text.h"
#include "session/file_version.h"
#include "relay/modbusCrc.h"
#include "session/relay_control.h"
#include "session/relay_session.h"
#include "support/test_support.h"
#include "wire_helpers.h"

namespace orv {
namespace {

using test::FakeTcpLink;
using test::FromHex;
using ::testing::HasSubstr;

// The initial relay key goes into the settings of every session that MakeSession builds; no test
// here reads it back.
const ByteString kInitialKey = "initial-key-0001";
// This key stands for the one the hello delivers; ConnectedSession sets it by hand, and
// TakeWritten deciphers the written frames with it by default.
const ByteString kSessionKey = "session-key-0002";
// This is the frame id of the client slot under test; sink.Count filters on it to count the status
// notices that slot raised.
constexpr uint32_t kClientFrame = 20;

// Runs `action` and returns the text of the error it raised ("" when none).
template <class Action>
std::string ErrorOf(Action action) {
  // Only exceptions derived from std::exception are caught, so each tested error text is compared
  // exactly as what() returns it.
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

// A tunnel of a COM port slot, the client slot under test and a second client slot.
class SessionUnit : public ::testing::Test {
 protected:
  // The hub gets three slots with the frame ids 10, 20 and 30. Data tests rely on the COM and
  // second client slots being the "others" of the client slot.
  void SetUp() override {
    hub = NewHub(hubs, 1);
    com = NewConnection(stComPort, hub, 10);
    client = NewConnection(stTCPClient, hub, kClientFrame);
    other = NewConnection(stTCPClient, hub, 30);
    for (const auto& slot : {com, client, other}) AppendSlot(*hub, slot);
    // Logging is switched on so tests can search the log text. Taking the pending text here drops
    // whatever setup wrote, so each test sees only its own lines.
    LogEnabled = true;
    TakePendingLogText();
  }
  void TearDown() override { LogEnabled = false; }

  // The key "abc" is the tunnel key the authorization request carries. The default server
  // "relay.example:555" is where Connect goes unless a redirect is still valid.
  std::shared_ptr<TOrvalisThread> MakeSession(bool learning = false, std::string key = "abc") {
    RelaySettings settings;
    settings.defaultServername = "relay.example:555";
    settings.InitialRelayKey = kInitialKey;
    return std::make_shared<TOrvalisThread>(learning, client, std::move(key), settings, link);
  }

  // A session with a connection made, the hello answered and nothing written yet.
  std::shared_ptr<TOrvalisThread> ConnectedSession(bool learning = false) {
    auto session = MakeSession(learning);
    session->Connect();
    // Setting the key directly stands in for a processed hello, so later frames are enciphered
    // with kSessionKey. Clearing the written bytes drops whatever Connect produced.
    session->key = kSessionKey;
    link->wire->written.clear();
    return session;
  }

  std::shared_ptr<TOrvalisThread> AuthorizedSession() {
    auto session = ConnectedSession();
    // The reply marker 0x01 followed by 0x01 is the accepted verdict; the refusal test shows that
    // any other second byte fails authorization.
    session->HandleControlMessage(ByteString("\x01\x01", 2));
    link->wire->written.clear();
    return session;
  }

  // Reads the next message off the captured wire bytes and deciphers it with the given key, so
  // successive calls walk through the messages in write order.
  test::WireMessage TakeWritten(const ByteString& key = kSessionKey) { return test::TakeMessage(link->wire->written, key); }

  // The slot's byte lock is held because the session reads the settings string and its sent flag
  // under the same lock.
  void SetSettings(const ByteString& settings, bool sent) {
    std::lock_guard lock(client->BytesCriticalSection);
    client->latestLocalportSettingsString = settings;
    client->latestLocalportSettingsSent = sent;
  }

  std::string Queue(const PConnectionInfo& slot) {
    std::lock_guard lock(slot->BytesCriticalSection);
    return slot->BytesToSend;
  }

  std::vector<PHubInfo> hubs;
  PHubInfo hub;
  PConnectionInfo com, client, other;
  std::shared_ptr<FakeTcpLink> link = std::make_shared<FakeTcpLink>();
  test::RecordingSink sink;
};

// --- Texts and layouts -------------------------------------------------------------------------------

TEST(AuthorizationRequest, LaysOutCrcKeyAndVersionByteForByte) {
  // The layout is a 2-byte CRC low byte first (0x1234 becomes 34 12), one zero byte, four zero
  // bytes and a length-prefixed key. Then come two zero bytes, a length-prefixed version and a
  // closing zero: 2+1+4+1+3+2+1+7+1 = 22 bytes.
  const ByteString request = BuildAuthorizationRequest(0x1234, "abc", "1.0.0.0");
  EXPECT_EQ(request, FromHex("3412" "00" "00000000" "03" "616263" "0000" "07" "312E302E302E30" "00"));
  EXPECT_EQ(request.size(), 22u);
}

// The fixed bytes add up to 12: CRC 2, zero 1, zeros 4, key length 1, zeros 2, version length 1
// and closing zero 1. So a 300-character key with a 7-byte version gives 319 bytes.
TEST(AuthorizationRequest, LongKeyCarriesItsLengthModulo256AndEveryCharacter) {
  const std::string key(300, 'k');
  const ByteString request = BuildAuthorizationRequest(0, key, "1.0.0.1");
  ASSERT_EQ(request.size(), 12u + 300 + 7);
  // The key length byte sits at offset 7, after the CRC and the five zero bytes. It holds 300 mod
  // 256 = 44, while all 300 characters still follow from offset 8.
  EXPECT_EQ(static_cast<uint8_t>(request[7]), 300 % 256);
  EXPECT_EQ(request.substr(8, 300), key);
}

// The key is decoded as UTF-8 into characters, and each character contributes one byte, the low
// byte of its code point. U+041A gives 0x1A.
TEST(AuthorizationRequest, KeyCharactersGoAsTheLowByteOfTheirCode) {
  // "Ключ": U+041A U+043B U+044E U+0447; then a byte that is no UTF-8 counts as a character of its own.
  const ByteString request = BuildAuthorizationRequest(0, "\xD0\x9A\xD0\xBB\xD1\x8E\xD1\x87\xFF", "");
  // Five characters yield the length 05 followed by 1A 3B 4E 47. The invalid byte 0xFF goes
  // through as the fifth character.
  EXPECT_EQ(request.substr(7, 6), FromHex("051A3B4E47FF"));
  // With an empty version, what follows the key is the two zero bytes, a version length of 0 and
  // the closing zero.
  EXPECT_EQ(request.substr(13), FromHex("0000" "00" "00"));
}

// Each %d in the format takes the next part of the version, and %% gives a literal percent sign.
// Any file other than the program's own yields an empty string.
TEST(FileVersion, OwnProgramCarriesTheProjectVersion) {
  EXPECT_EQ(GetFileVersionString(kOwnProgramFile, "%d.%d.%d.%d"), "1.0.0.1");
  EXPECT_EQ(GetFileVersionString(kOwnProgramFile, "v%d-%%"), "v1-%");
  EXPECT_EQ(GetFileVersionString("other.exe", "%d.%d.%d.%d"), "");
}

// Windows-1251 bytes are mapped to their Cyrillic letters, and ASCII passes through unchanged.
// Byte 0x98 has no letter here and comes out as code point U+0098, encoded C2 98.
TEST(AnsiText, Windows1251BecomesUtf8) {
  EXPECT_EQ(AnsiToUtf8("abc"), "abc");
  EXPECT_EQ(AnsiToUtf8(FromHex("CDE0F1EEF1A8B8B9")), "НасосЁё№");
  EXPECT_EQ(AnsiToUtf8(FromHex("98")), "\xC2\x98");
}

// Describes one short-string read: the payload in hex, the starting offset, and the expected text
// and next offset.
struct ShortStringCase {
  const char* name;
  const char* hex;
  size_t position;
  const char* text;  // nullptr: an error
  size_t next;
};

class ShortStringTest : public ::testing::TestWithParam<ShortStringCase> {};

// A short string is a 2-byte big-endian length followed by that many bytes. "0003414243" read from
// offset 0 gives "ABC" and moves the offset to 2+3 = 5.
TEST_P(ShortStringTest, ReadsLengthAndText) {
  const ShortStringCase& c = GetParam();
  const ByteString payload = FromHex(c.hex);
  size_t position = c.position;
  if (!c.text) {
    // On failure the offset must stay where it was, so a caller can report the error without a
    // half-advanced position.
    EXPECT_THROW(ReadShortString(payload, position), std::runtime_error);
    EXPECT_EQ(position, c.position);
    return;
  }
  EXPECT_EQ(ReadShortString(payload, position), c.text);
  EXPECT_EQ(position, c.next);
}

// The failing cases cover a text shorter than its length, only one length byte, a start exactly at
// the end and a start beyond the end.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShortStringTest,
    ::testing::Values(ShortStringCase{"empty_text", "0000", 0, "", 2},
                      ShortStringCase{"text", "0003414243", 0, "ABC", 5},
                      ShortStringCase{"at_offset", "FFFF000141", 2, "A", 5},
                      ShortStringCase{"text_cut_short", "000341", 0, nullptr, 0},
                      ShortStringCase{"one_length_byte", "00", 0, nullptr, 0},
                      ShortStringCase{"at_the_end", "0000", 2, nullptr, 0},
                      ShortStringCase{"past_the_end", "0000", 7, nullptr, 0}),
    test::ByCaseName());

// The host is the trimmed text before the colon. The port falls back to the default the test
// passes, 12892, when there is no colon.
struct ServerTextCase {
  const char* text;
  const char* host;  // nullptr: an error
  int32_t port;
};

class ServerTextTest : public ::testing::TestWithParam<ServerTextCase> {};

TEST_P(ServerTextTest, SplitsHostAndPort) {
  const ServerTextCase& c = GetParam();
  if (!c.host) {
    // Every rejected text must raise std::runtime_error rather than yield a partial host or port.
    EXPECT_THROW(ParseServerText(c.text, 12892), std::runtime_error) << c.text;
    return;
  }
  const ServerChoice choice = ParseServerText(c.text, 12892);
  EXPECT_EQ(choice.host, c.host) << c.text;
  EXPECT_EQ(choice.port, c.port) << c.text;
}

// Whitespace around the whole text and around each side of the colon is trimmed. Ports from 0 to
// 65535 are accepted; 65536, a sign, an empty port, non-digits, a second colon and a number past
// 64-bit range are errors.
INSTANTIATE_TEST_SUITE_P(Cases, ServerTextTest,
                         ::testing::Values(ServerTextCase{"relay.example", "relay.example", 12892},
                                           ServerTextCase{"  relay.example\t", "relay.example", 12892},
                                           ServerTextCase{" 10.0.0.1 : 80 ", "10.0.0.1", 80},
                                           ServerTextCase{"h:0", "h", 0}, ServerTextCase{"h:65535", "h", 65535},
                                           ServerTextCase{"h:65536", nullptr, 0}, ServerTextCase{"h:-1", nullptr, 0},
                                           ServerTextCase{"h:", nullptr, 0}, ServerTextCase{"h:12ab", nullptr, 0},
                                           ServerTextCase{"h:1:2", nullptr, 0},
                                           ServerTextCase{"h:99999999999999999999", nullptr, 0}));

// --- Control messages --------------------------------------------------------------------------------

TEST_F(SessionUnit, HelloIsAnsweredUnderItsSessionKey) {
  // The session is connected but no key is set yet, so the key has to come from the hello itself.
  auto session = MakeSession();
  session->Connect();
  link->wire->written.clear();
  client->anotherTunnelExists = true;
  const ByteString challenge = "ABCDEFGH";
  // A hello is the marker byte 0, an 8-byte challenge and the 16-byte session key. Bytes after the
  // key are ignored.
  session->HandleControlMessage(ByteString(1, '\0') + challenge + kSessionKey + "trailing");

  // Receiving a hello clears the slot's anotherTunnelExists flag.
  EXPECT_FALSE(client->anotherTunnelExists);
  EXPECT_EQ(session->key, kSessionKey);
  // The tunnel key leaves only enciphered, and the log shows only the enciphered frame.
  const std::string log = TakePendingLogText();
  // The written frame is logged with a "W " prefix, and the plain tunnel key's bytes never appear
  // in the log.
  EXPECT_THAT(log, HasSubstr("W "));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("616263")));
  const test::WireMessage answer = TakeWritten(kSessionKey);
  EXPECT_EQ(answer.type, 0);
  // The answer's CRC is the Modbus CRC-16 of the eight challenge bytes only; the session key is
  // not included.
  const uint16_t crc = ModbusCrc16(reinterpret_cast<const uint8_t*>(challenge.data()), challenge.size());
  EXPECT_EQ(answer.payload, BuildAuthorizationRequest(crc, "abc", "1.0.0.1"));
  // Exactly one message, the authorization request of type 0, answers the hello.
  EXPECT_TRUE(link->wire->written.empty());
}

struct ControlErrorCase {
  const char* name;
  const char* hex;
  const char* error;
};

// Runs each malformed control message against a connected session. The session must raise the
// given text, write nothing and keep its TCP client.
class ControlErrorTest : public SessionUnit, public ::testing::WithParamInterface<ControlErrorCase> {};

TEST_P(ControlErrorTest, RaisesItsErrorAndWritesNothing) {
  auto session = ConnectedSession();
  // Each error text starts with "Communication error." except the refusal, which the refusal test
  // checks separately.
  EXPECT_EQ(ErrorOf([&] { session->HandleControlMessage(FromHex(GetParam().hex)); }), GetParam().error);
  EXPECT_TRUE(link->wire->written.empty());
  EXPECT_NE(session->TCPClient, nullptr);
}

// The 24-byte hello is one byte short of marker, challenge and a 16-byte key. "01010407" lacks the
// byte after the tunnel id. In "0101040701000541" the name claims 5 bytes but only 1 follows.
INSTANTIATE_TEST_SUITE_P(
    Cases, ControlErrorTest,
    ::testing::Values(
        ControlErrorCase{"empty", "", "Communication error. Protocol mismatch"},
        ControlErrorCase{"hello_of_24_bytes", "00" "4142434445464748" "303030303030303030303030303030", "Communication error. Hello too short"},
        ControlErrorCase{"reply_of_one_byte", "01", "Communication error. Authorization reply too short"},
        ControlErrorCase{"description_without_kind", "01010407", "Communication error. Tunnel description too short"},
        ControlErrorCase{"description_name_cut_short", "0101040701000541", "Communication error. Text too short"}),
    test::ByCaseName());

// The types tried are 0x02, and 0x02 and 0xFF with trailing bytes; a control message of any of
// them is ignored without error.
TEST_F(SessionUnit, UnknownControlMessageChangesNothing) {
  auto session = ConnectedSession();
  client->orvConnectionStatus = orvConnectedButNotAuthorizedYet;
  for (const char* hex : {"02", "0201", "FF00"}) session->HandleControlMessage(FromHex(hex));
  EXPECT_EQ(client->orvConnectionStatus, orvConnectedButNotAuthorizedYet);
  EXPECT_FALSE(session->authorized);
  EXPECT_TRUE(link->wire->written.empty());
}

// A verdict byte other than 0x01 fails authorization, and so does a verdict of 0xFF followed by
// more bytes.
TEST_F(SessionUnit, RefusedKeyDisconnectsWithBadTunnelKey) {
  for (const char* verdict : {"0100", "0102", "01FF0401"}) {
    auto session = ConnectedSession();
    client->forceTunnelSetup = true;
    sink.Clear();
    // A refusal disconnects first and then raises, so the status and close reason are already set
    // when the error surfaces.
    EXPECT_EQ(ErrorOf([&] { session->HandleControlMessage(FromHex(verdict)); }), "Authorization failed") << verdict;
    EXPECT_EQ(client->orvConnectionStatus, orvDisconnected);
    EXPECT_EQ(client->orvCloseReason, orvCloseReason_BadTunnelKey);
    // The forceTunnelSetup request is dropped on refusal, so a later authorization will not force
    // the port setup again.
    EXPECT_FALSE(client->forceTunnelSetup);
    EXPECT_EQ(session->TCPClient, nullptr);
    EXPECT_TRUE(session->wasDisconnected);
    EXPECT_FALSE(session->authorized);
    // At least one status notice for the client frame is required, since both the refusal and the
    // disconnect may raise one.
    EXPECT_GE(sink.Count(kClientFrame, WM_SLOT_STATUS), 1);
  }
}

// The settings are stored as already sent, so the test can show that authorization marks them due
// again.
TEST_F(SessionUnit, AcceptedReplyAuthorizesAndMakesTheSettingsDueAgain) {
  auto session = ConnectedSession();
  client->orvCloseReason = orvCloseReason_BadTunnelKey;
  SetSettings("PortOpened: True", true);
  sink.Clear();
  session->HandleControlMessage(ByteString("\x01\x01", 2));

  EXPECT_TRUE(session->authorized);
  EXPECT_EQ(client->orvConnectionStatus, orvConnectedAndAuthorized);
  // Authorization does not reset the close reason, so a reason from an earlier refusal stays
  // visible.
  EXPECT_EQ(client->orvCloseReason, orvCloseReason_BadTunnelKey);  // the reason is left as it was
  // HasDataFromOthers is set so the next send pass picks up the settings report that authorization
  // made due again.
  EXPECT_TRUE(client->HasDataFromOthers);
  {
    std::lock_guard lock(client->BytesCriticalSection);
    EXPECT_FALSE(client->latestLocalportSettingsSent);
  }
  EXPECT_EQ(client->TunnelName.Get(), "");
  EXPECT_EQ(sink.Count(kClientFrame, WM_SLOT_STATUS), 1);
  EXPECT_THAT(TakePendingLogText(), HasSubstr("Authorization successful"));
  // A session created without learning keeps running after acceptance.
  EXPECT_FALSE(session->learningDone);
}

// The third byte 0x07 is an extra field kind the handler does not act on. Without a stored
// settings string nothing becomes due, so the flag stays false.
TEST_F(SessionUnit, AcceptedReplyWithoutSettingsLeavesTheQueueFlagAlone) {
  auto session = ConnectedSession();
  session->HandleControlMessage(ByteString("\x01\x01\x07", 3));
  EXPECT_TRUE(session->authorized);
  EXPECT_FALSE(client->HasDataFromOthers);
}

TEST_F(SessionUnit, TunnelDescriptionIsStoredAsUtf8) {
  auto session = ConnectedSession();
  // After marker 01 and verdict 01, the field kind 0x04 carries tunnel id 7 and local interface id
  // 1. Four short strings follow: name, description, default parameters and parameter description.
  const ByteString reply = ByteString("\x01\x01\x04\x07\x01", 5) + test::ShortText(FromHex("CDE0F1EEF1")) +
                           test::ShortText("desc") + test::ShortText("") + test::ShortText("9600,8,N,1");
  session->HandleControlMessage(reply);
  EXPECT_EQ(client->TunnelId, 7);
  EXPECT_EQ(client->TunnelLocalInterfaceId, 1);
  // The name's bytes are Windows-1251 and are stored converted to UTF-8.
  EXPECT_EQ(client->TunnelName.Get(), "Насос");
  EXPECT_EQ(client->TunnelDesc.Get(), "desc");
  EXPECT_EQ(client->TunnelDefParamsStr.Get(), "");
  EXPECT_EQ(client->TunnelParamsDesc.Get(), "9600,8,N,1");
}

// The reply is accepted and carries a tunnel description with interface id 2 and the name "A".
TEST_F(SessionUnit, LearningSessionEndsOnAcceptance) {
  auto session = ConnectedSession(true);
  session->HandleControlMessage(FromHex("0101040702" "000141" "0000" "0000" "0000"));
  // In learning mode, acceptance records the description, ends the session and disconnects it. The
  // close reason is orvCloseReason_notYetConnected.
  EXPECT_TRUE(session->learningDone);
  EXPECT_EQ(client->orvConnectionStatus, orvDisconnected);
  EXPECT_EQ(client->orvCloseReason, orvCloseReason_notYetConnected);
  EXPECT_EQ(client->TunnelLocalInterfaceId, 2);
  EXPECT_EQ(client->TunnelName.Get(), "A");
}

// The payload is the whole control message. "stored" is the server text expected in
// FinalServerNameWithPort, and validitySeconds is the span added to the current time.
struct RedirectCase {
  const char* name;
  ByteString payload;
  std::string stored;  // empty: nothing stored
  int validitySeconds;
  bool reconnects;
};

// Field kind 0x02 is a redirect: a short-string server name followed by a 2-byte big-endian
// validity in seconds, where 00 3C is 60.
ByteString RedirectReply(const ByteString& server, const ByteString& validity) {
  return ByteString("\x01\x01\x02", 3) + test::ShortText(server) + validity;
}

class RedirectTest : public SessionUnit, public ::testing::WithParamInterface<RedirectCase> {};

// A redirect too short to hold its name length is ignored. Any longer redirect ends the connection
// even when no server is stored.
TEST_P(RedirectTest, StoresAValidServerAndReconnects) {
  const RedirectCase& c = GetParam();
  auto session = ConnectedSession();
  client->orvConnectionStatus = orvConnectedButNotAuthorizedYet;
  const auto before = std::chrono::system_clock::now();
  session->HandleControlMessage(c.payload);

  if (!c.stored.empty()) {
    EXPECT_EQ(session->FinalServerNameWithPort, c.stored);
    // The deadline is compared against clock readings taken before and after the call, because the
    // handler reads the clock in between.
    EXPECT_GE(session->finalServerCanConnectTill, before + std::chrono::seconds(c.validitySeconds));
    EXPECT_LE(session->finalServerCanConnectTill,
              std::chrono::system_clock::now() + std::chrono::seconds(c.validitySeconds));
    EXPECT_THAT(TakePendingLogText(), HasSubstr("New server: " + c.stored));
  } else {
    EXPECT_EQ(session->FinalServerNameWithPort, "");
  }
  if (c.reconnects) {
    EXPECT_EQ(client->orvConnectionStatus, orvDisconnected);
    EXPECT_EQ(client->orvCloseReason, orvCloseReason_ReconnectToADifferentServer);
    EXPECT_EQ(session->TCPClient, nullptr);
    // wasDisconnected stays false after a redirect, so the reconnect is not held back by the wait
    // that follows other disconnects.
    EXPECT_FALSE(session->wasDisconnected);  // the next attempt goes at once
  } else {
    EXPECT_EQ(client->orvConnectionStatus, orvConnectedButNotAuthorizedYet);
    EXPECT_NE(session->TCPClient, nullptr);
  }
  EXPECT_FALSE(session->authorized);
}

// A name length of 300 is rejected while 299 is stored, so the limit lies between the two. A
// missing or one-byte validity also stores nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, RedirectTest,
    ::testing::Values(
        RedirectCase{"shorter_than_6_bytes", ByteString("\x01\x01\x02\x00\x05", 5), "", 0, false},
        RedirectCase{"length_0", ByteString("\x01\x01\x02\x00\x00\x00", 6), "", 0, true},
        RedirectCase{"length_300", RedirectReply(ByteString(300, 'h'), ByteString("\x00\x3C", 2)), "", 0, true},
        RedirectCase{"validity_missing", RedirectReply("10.0.0.9:12345", ""), "", 0, true},
        RedirectCase{"validity_cut_short", RedirectReply("10.0.0.9:12345", "\x01"), "", 0, true},
        RedirectCase{"valid", RedirectReply("10.0.0.9:12345", ByteString("\x00\x3C", 2)), "10.0.0.9:12345", 60, true},
        RedirectCase{"length_299", RedirectReply(ByteString(299, 'h'), ByteString("\x00\x00", 2)),
                     std::string(299, 'h'), 0, true}),
    test::ByCaseName());

// --- Datasource status -------------------------------------------------------------------------------

struct DatasourceCase {
  // Each case gives the status payload, the expected error and the slot fields expected
  // afterwards. For a failing payload, these are the fields read before the error.
  const char* name;
  ByteString payload;
  const char* error;  // nullptr: none
  const char* params;
  bool connected;
  uint8_t state;
  uint8_t reason;
  const char* extended;
  // waitDialog marks a datasource that another tunnel interferes with. The session then stops
  // instead of retrying.
  bool waitDialog;
};

class DatasourceTest : public SessionUnit, public ::testing::WithParamInterface<DatasourceCase> {};

// The old values let a failing case show which fields were already overwritten before the read ran
// out of bytes.
TEST_P(DatasourceTest, StoresTheFieldsAndStopsForAnInterferingTunnel) {
  const DatasourceCase& c = GetParam();
  auto session = AuthorizedSession();
  client->datasourceWebserverParams.Set("old");
  client->datasourceConnectedToServer = false;
  client->datasourceChannelState = dcsUnknown;
  client->datasourceCloseReason = crUnknown;
  client->datasourceChannelStateExtendedString.Set("old");
  sink.Clear();

  const std::string error = ErrorOf([&] { session->HandleDatasourceStatus(c.payload); });
  // The status payload is marker 05 02, a short-string web parameter text, a connected byte, a
  // channel state byte, a close reason byte and a short-string extended text.
  EXPECT_EQ(error, c.error ? c.error : "");
  EXPECT_EQ(client->datasourceWebserverParams.Get(), c.params);
  EXPECT_EQ(client->datasourceConnectedToServer, c.connected);
  EXPECT_EQ(client->datasourceChannelState, c.state);
  EXPECT_EQ(client->datasourceCloseReason, c.reason);
  EXPECT_EQ(client->datasourceChannelStateExtendedString.Get(), c.extended);
  EXPECT_EQ(client->waitDialog, c.waitDialog);
  if (c.waitDialog) {
    EXPECT_EQ(client->orvConnectionStatus, orvDisconnected);
    EXPECT_EQ(client->orvCloseReason, orvCloseReason_Datasource);
    EXPECT_EQ(session->TCPClient, nullptr);
  } else {
    EXPECT_EQ(client->orvConnectionStatus, orvConnectedAndAuthorized);
    EXPECT_NE(session->TCPClient, nullptr);
  }
  // A status notice is raised only when the whole payload was read; every error case raises none.
  EXPECT_EQ(sink.Count(kClientFrame, WM_SLOT_STATUS) > 0, c.error == nullptr);
}

using test::DatasourceStatus;

// Close reasons 1, 2 and 5 count as interference only while the channel state is dcsClosed. With
// any other state they are stored but cause no stop.
INSTANTIATE_TEST_SUITE_P(
    Cases, DatasourceTest,
    ::testing::Values(
        DatasourceCase{"closed_by_device", DatasourceStatus("p=1", 1, dcsClosed, crClosedByDevice, "1.2.3.4"), nullptr,
                       "p=1", true, dcsClosed, crClosedByDevice, "1.2.3.4", false},
        DatasourceCase{"open_error", DatasourceStatus("p", 0, dcsClosed, crClosedDueToOpenError, "x"), nullptr, "p",
                       false, dcsClosed, crClosedDueToOpenError, "x", false},
        DatasourceCase{"interfered_at_open", DatasourceStatus("p", 1, dcsClosed, 1, "10.1.1.1"), nullptr, "p", true,
                       dcsClosed, 1, "10.1.1.1", true},
        DatasourceCase{"several_interfered_at_open", DatasourceStatus("p", 1, dcsClosed, 2, "3"), nullptr, "p", true,
                       dcsClosed, 2, "3", true},
        DatasourceCase{"interfered", DatasourceStatus("p", 1, dcsClosed, 5, "10.1.1.1"), nullptr, "p", true, dcsClosed,
                       5, "10.1.1.1", true},
        DatasourceCase{"interfered_but_open", DatasourceStatus("p", 1, dcsConnected, 5, ""), nullptr, "p", true,
                       dcsConnected, 5, "", false},
        DatasourceCase{"interfered_while_connecting", DatasourceStatus("p", 1, dcsConnecting, 5, ""), nullptr, "p",
                       true, dcsConnecting, 5, "", false},
        DatasourceCase{"interfered_while_state_unknown", DatasourceStatus("p", 1, dcsUnknown, 5, ""), nullptr, "p",
                       true, dcsUnknown, 5, "", false},
        DatasourceCase{"interfered_at_open_while_connecting", DatasourceStatus("p", 1, dcsConnecting, 1, ""), nullptr,
                       "p", true, dcsConnecting, 1, "", false},
        DatasourceCase{"several_interfered_at_open_while_state_unknown", DatasourceStatus("p", 1, dcsUnknown, 2, ""),
                       nullptr, "p", true, dcsUnknown, 2, "", false},
        DatasourceCase{"connected_flag_other_than_1", DatasourceStatus("p", 2, dcsConnected, 0, ""), nullptr, "p",
                       false, dcsConnected, 0, "", false},
        DatasourceCase{"params_length_0_reads_on_at_offset_4", FromHex("0502" "0000" "01" "02" "00" "0000"), nullptr,
                       "", true, dcsConnected, 0, "", false},
        DatasourceCase{"params_length_300_reads_on_at_offset_4", FromHex("0502" "012C" "01" "03" "05" "0001" "41"),
                       nullptr, "", true, dcsClosed, 5, "A", true},
        DatasourceCase{"extended_length_300_is_emptied",
                       ByteString("\x05\x02\x00\x01p\x01\x02\x00\x01\x2C", 10) + ByteString(300, 'x'), nullptr, "p",
                       true, dcsConnected, 0, "", false},
        DatasourceCase{"too_short_for_params", FromHex("0502" "0005" "4142"), "Communication error. Datasource status too short",
                       "old", false, dcsUnknown, crUnknown, "old", false},
        DatasourceCase{"too_short_for_the_close_reason", FromHex("0502" "0001" "78" "01" "03"),
                       "Communication error. Datasource status too short", "x", true, dcsClosed, crUnknown, "old", false},
        DatasourceCase{"too_short_for_the_extended_text", FromHex("0502" "0001" "78" "01" "03" "05" "0005" "4142"),
                       "Communication error. Datasource status too short", "x", true, dcsClosed, 5, "old", false},
        DatasourceCase{"only_the_marker", FromHex("0502"), "Communication error. Datasource status too short", "old",
                       false, dcsUnknown, crUnknown, "old", false}),
    test::ByCaseName());

// Log text is taken first so only the status line is searched.
TEST_F(SessionUnit, DatasourceStatusIsLogged) {
  auto session = AuthorizedSession();
  TakePendingLogText();
  session->HandleDatasourceStatus(DatasourceStatus(FromHex("E0E1E2"), 1, dcsClosed, crClosedByDevice, ""));
  // The web parameters are converted from Windows-1251 for the log line. The state prints as its
  // number, 3 for dcsClosed.
  EXPECT_THAT(TakePendingLogText(), HasSubstr("ds connected to server: 1, ds channels state: 3; web params: абв"));
  EXPECT_EQ(client->datasourceWebserverParams.Get(), FromHex("E0E1E2"));  // kept as the service sent it
}

// --- Messages by type --------------------------------------------------------------------------------

TEST_F(SessionUnit, DataFromTheServiceReachesEveryOtherSlot) {
  // A data message is the marker 05 01 followed by raw bytes. The bytes are queued on every slot
  // of the hub except the client slot itself.
  auto session = AuthorizedSession();
  session->message = ByteString("\x05\x01\x01\x02\x03", 5);
  session->HandleMessage(5);
  EXPECT_EQ(Queue(com), "\x01\x02\x03");
  EXPECT_EQ(Queue(other), "\x01\x02\x03");
  EXPECT_EQ(Queue(client), "");
  EXPECT_TRUE(com->HasDataFromOthers);
  EXPECT_FALSE(client->HasDataFromOthers);

  // A message holding only the marker queues nothing.
  session->message = ByteString("\x05\x01", 2);  // nothing after the marker
  session->HandleMessage(5);
  EXPECT_EQ(Queue(com), "\x01\x02\x03");
}

// Before authorization a data message is neither delivered nor counted as activity.
TEST_F(SessionUnit, Type5CountsOnlyWhileAuthorized) {
  test::ManualClock clock(1000);
  auto session = ConnectedSession();
  session->lastActivity = 0;
  session->message = ByteString("\x05\x01\xAA", 3);
  session->HandleMessage(5);
  EXPECT_EQ(Queue(com), "");
  EXPECT_EQ(session->lastActivity, 0u);

  session->HandleControlMessage(ByteString("\x01\x01", 2));
  // A one-byte message is too short to count as activity, while a longer message with another
  // marker still counts.
  session->message = ByteString("\x05", 1);  // too short to count
  session->HandleMessage(5);
  EXPECT_EQ(session->lastActivity, 0u);
  session->message = ByteString("\x07\x01\xAA", 3);  // not a data message, yet a sign of life
  session->HandleMessage(5);
  EXPECT_EQ(session->lastActivity, 1000u);
  EXPECT_EQ(Queue(com), "");

  // The keep-alive type 2 refreshes lastActivity from the clock, but the type 3 message does not.
  clock.Set(2000);
  session->message.clear();
  session->HandleMessage(2);  // keep-alive
  EXPECT_EQ(session->lastActivity, 2000u);
  clock.Set(3000);
  session->HandleMessage(3);  // unused type
  EXPECT_EQ(session->lastActivity, 2000u);
}

// --- Send pass, keep-alive, silence ------------------------------------------------------------------

struct ForceCase {
  const char* name;
  const char* settings;
  bool force;
  const char* sent;
  bool forceAfter;
};

class ForceTest : public SessionUnit, public ::testing::WithParamInterface<ForceCase> {};

// The force flag is appended only when the report says "PortOpened: True" and does not already end
// with " Force=true". Only the sent copy changes.
TEST_P(ForceTest, AppendsForceOnceToAnOpenPort) {
  const ForceCase& c = GetParam();
  auto session = AuthorizedSession();
  SetSettings(c.settings, false);
  client->HasDataFromOthers = true;
  client->forceTunnelSetup = c.force;
  session->SendPass();
  const test::WireMessage m = TakeWritten();
  EXPECT_EQ(m.type, 5);
  EXPECT_EQ(m.payload, std::string("\x05\x02", 2) + c.sent);
  // Once the port is open the flag is cleared, because the force went out or was already present.
  // With a closed port the flag stays set for a later report.
  EXPECT_EQ(client->forceTunnelSetup, c.forceAfter);
  std::lock_guard lock(client->BytesCriticalSection);
  EXPECT_EQ(client->latestLocalportSettingsString, c.settings);  // the stored report stays as it was
  EXPECT_TRUE(client->latestLocalportSettingsSent);
}

// In "already_forced" the text is left as it was, so " Force=true" never appears twice.
INSTANTIATE_TEST_SUITE_P(
    Cases, ForceTest,
    ::testing::Values(
        ForceCase{"open_port", "PortOpened: True, Speed=9600", true, "PortOpened: True, Speed=9600 Force=true", false},
        ForceCase{"already_forced", "PortOpened: True, Speed=9600 Force=true", true,
                  "PortOpened: True, Speed=9600 Force=true", false},
        ForceCase{"closed_port", "PortOpened: False, Speed=9600", true, "PortOpened: False, Speed=9600", true},
        ForceCase{"not_asked", "PortOpened: True, Speed=9600", false, "PortOpened: True, Speed=9600", false}),
    test::ByCaseName());

// A pass sends either the settings report or the queued bytes, never both. The settings go first,
// and the flag stays set while data remains.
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

  // A set flag with an empty queue is cleared without writing anything.
  client->HasDataFromOthers = true;  // set with nothing queued: cleared, nothing sent
  session->SendPass();
  EXPECT_TRUE(link->wire->written.empty());
  EXPECT_FALSE(client->HasDataFromOthers);
}

// The bytes follow the pattern i*7 mod 256, so reordering or loss shows up when the two payloads
// are joined and compared with the original.
TEST_F(SessionUnit, QueueLargerThanOneMessageLeavesInSeveral) {
  auto session = AuthorizedSession();
  ByteString bytes(70000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  DeliverBytes(*com, bytes);
  session->SendPass();
  EXPECT_TRUE(client->HasDataFromOthers);
  // Bytes queued after the first pass are sent only once the 70000 bytes already taken have gone.
  // That takes a third pass.
  DeliverBytes(*com, "tail");  // queued meanwhile: goes after what was taken before
  session->SendPass();
  EXPECT_TRUE(client->HasDataFromOthers);
  session->SendPass();
  EXPECT_FALSE(client->HasDataFromOthers);
  const test::WireMessage first = TakeWritten(), second = TakeWritten(), third = TakeWritten();
  // The first message carries exactly kMaxDataPerMessage bytes after its 2-byte marker, and the
  // second message carries the rest.
  EXPECT_EQ(first.payload.size(), 2 + kMaxDataPerMessage);
  EXPECT_EQ(first.payload.substr(2) + second.payload.substr(2), bytes);
  EXPECT_EQ(second.payload.substr(0, 2), "\x05\x01");
  EXPECT_EQ(third.payload, "\x05\x01tail");
  EXPECT_TRUE(link->wire->written.empty());
}

// A keep-alive is sent once at least 60000 ms have passed since the client's last send. At 59999
// ms nothing is written.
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
  // Sending the keep-alive stamps LastDataSelfMillis, so the next one is due only after another
  // quiet period.
  EXPECT_EQ(client->LastDataSelfMillis, 100000u);
}

// Exactly 120000 ms without activity is still tolerated; at 120001 ms the session disconnects.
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
  // This disconnect is marked as ordinary, so wasDisconnected makes the next connect attempt wait.
  EXPECT_TRUE(session->wasDisconnected);
  EXPECT_THAT(TakePendingLogText(), HasSubstr("No activity from server it will be reconnected."));
}

// Queued bytes are sent only once more than 10 ms have passed since they arrived. At 1010 nothing
// is written, and at 1011 they leave.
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
  EXPECT_EQ(TakeWritten().payload, "\x05\x01" "ab");
}

// --- Connection --------------------------------------------------------------------------------------

struct DisconnectCase {
  const char* name;
  TOrvConnectionStatus status;
  TOrvCloseReason reason;
  TOrvCloseReason reasonAfter;
  bool waitsAfter;
};

class DisconnectTest : public SessionUnit, public ::testing::WithParamInterface<DisconnectCase> {};

// A disconnect from a connected status sets orvConnectionClosedUnexpectedly. When the status was
// already orvDisconnected, the existing reason is kept.
TEST_P(DisconnectTest, KeepsAReasonSetBeforeAndWaitsExceptAfterARedirect) {
  const DisconnectCase& c = GetParam();
  auto session = ConnectedSession();
  client->orvConnectionStatus = c.status;
  client->orvCloseReason = c.reason;
  sink.Clear();
  session->Disconnect();
  EXPECT_EQ(session->TCPClient, nullptr);
  EXPECT_EQ(client->orvConnectionStatus, orvDisconnected);
  EXPECT_EQ(client->orvCloseReason, c.reasonAfter);
  EXPECT_EQ(session->wasDisconnected, c.waitsAfter);
  EXPECT_EQ(sink.Count(kClientFrame, WM_SLOT_STATUS), 1);
  EXPECT_THAT(TakePendingLogText(), HasSubstr("Disconnected"));
  // With the client already gone, a second call raises no further status notice.
  session->Disconnect();  // no client: nothing happens
  EXPECT_EQ(sink.Count(kClientFrame, WM_SLOT_STATUS), 1);
}

// Only the redirect reason leaves wasDisconnected false, so the reconnect to the new server is not
// delayed.
INSTANTIATE_TEST_SUITE_P(
    Cases, DisconnectTest,
    ::testing::Values(DisconnectCase{"authorized", orvConnectedAndAuthorized, orvCloseReason_notYetConnected,
                                     orvConnectionClosedUnexpectedly, true},
                      DisconnectCase{"connected", orvConnectedButNotAuthorizedYet, orvCloseReason_BadTunnelKey,
                                     orvConnectionClosedUnexpectedly, true},
                      DisconnectCase{"refused", orvDisconnected, orvCloseReason_BadTunnelKey, orvCloseReason_BadTunnelKey,
                                     true},
                      DisconnectCase{"redirected", orvDisconnected, orvCloseReason_ReconnectToADifferentServer,
                                     orvCloseReason_ReconnectToADifferentServer, false}),
    test::ByCaseName());

// The redirect target is used while its deadline lies ahead. A deadline equal to the current time
// already counts as expired, so the third connect goes back to the default server.
TEST_F(SessionUnit, ConnectGoesToTheRedirectWhileValidElseToTheDefault) {
  auto session = MakeSession();
  session->Connect();
  session->FinalServerNameWithPort = "10.0.0.9:12345";
  session->finalServerCanConnectTill = std::chrono::system_clock::now() + std::chrono::seconds(60);
  session->Disconnect();
  session->Connect();
  session->Disconnect();
  session->finalServerCanConnectTill = std::chrono::system_clock::now();  // validity 0
  session->Connect();
  using Target = std::pair<std::string, uint16_t>;
  EXPECT_THAT(link->wire->connects,
              ::testing::ElementsAre(Target{"relay.example", 555}, Target{"10.0.0.9", 12345}, Target{"relay.example", 555}));
  const std::string log = TakePendingLogText();
  EXPECT_THAT(log, HasSubstr("Connecting to: relay.example:555..."));
  EXPECT_THAT(log, HasSubstr("Connecting to: 10.0.0.9:12345..."));
}

// The status becomes orvConnectedButNotAuthorizedYet and one notice is raised once the TCP link
// opens.
TEST_F(SessionUnit, ConnectReportsConnectedOnceTheConnectionIsMade) {
  auto session = MakeSession();
  sink.Clear();
  session->Connect();
  EXPECT_EQ(client->orvConnectionStatus, orvConnectedButNotAuthorizedYet);
  EXPECT_EQ(sink.Count(kClientFrame, WM_SLOT_STATUS), 1);
  EXPECT_TRUE(session->GetConnected());
  // GetConnected reports the link's own open state rather than a copy made at connect time.
  link->wire->open = false;
  EXPECT_FALSE(session->GetConnected());

  link->wire->connectError = "Connection refused";
  // A failed connect passes on the link's error text and leaves the status at orvConnecting.
  EXPECT_EQ(ErrorOf([&] { session->Connect(); }), "Connection refused");
  EXPECT_EQ(client->orvConnectionStatus, orvConnecting);
}

}  // namespace
}  // namespace orv
