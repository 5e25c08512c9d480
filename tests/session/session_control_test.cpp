// The session's control messages: the hello it answers, the service's verdict on the tunnel key, the
// tunnel description and redirects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>

#include "core/notifications.h"
#include "core/trafficMonU.h"
#include "relay/modbusCrc.h"
#include "session/relay_control.h"
#include "session_fixture.h"

namespace orv {
namespace {

using test::ErrorOf;
using test::FromHex;
using test::kClientFrame;
using test::kSessionKey;
using test::SessionUnit;
using ::testing::HasSubstr;

// The hello is a zero byte, the 8-byte challenge and then the session key; the bytes after the key
// are not part of it. The answer is one type 0 message under the session key. It holds the
// authorization request with the CRC of the challenge and the fixture's tunnel key and version.
// Handling the hello also clears anotherTunnelExists.
TEST_F(SessionUnit, HelloIsAnsweredUnderItsSessionKey) {
  auto session = MakeSession();
  session->Connect();
  link->wire->written.clear();
  client->anotherTunnelExists = true;
  const ByteString challenge = "ABCDEFGH";
  session->HandleControlMessage(ByteString(1, '\0') + challenge + kSessionKey + "trailing");

  EXPECT_FALSE(client->anotherTunnelExists);
  EXPECT_EQ(session->key, kSessionKey);
  // The tunnel key leaves only enciphered, and the log shows only the enciphered frame.
  const std::string log = TakePendingLogText();
  EXPECT_THAT(log, HasSubstr("W "));
  // 616263 is the tunnel key abc in hex, so the log must not show the key's bytes.
  EXPECT_THAT(log, ::testing::Not(HasSubstr("616263")));
  const test::WireMessage answer = TakeWritten(kSessionKey);
  EXPECT_EQ(answer.type, 0);
  const uint16_t crc = ModbusCrc16(reinterpret_cast<const uint8_t*>(challenge.data()), challenge.size());
  EXPECT_EQ(answer.payload, BuildAuthorizationRequest(crc, "abc", "1.0.0.1"));
  // TakeWritten removed the answer, so an empty wire proves nothing else was written.
  EXPECT_TRUE(link->wire->written.empty());
}

struct ControlErrorCase {
  const char* name;
  const char* hex;
  const char* error;
};

class ControlErrorTest : public SessionUnit, public ::testing::WithParamInterface<ControlErrorCase> {};

// Every malformed message throws its own text before writing anything, and the connection stays in
// place.
TEST_P(ControlErrorTest, RaisesItsErrorAndWritesNothing) {
  auto session = ConnectedSession();
  EXPECT_EQ(ErrorOf([&] { session->HandleControlMessage(FromHex(GetParam().hex)); }), GetParam().error);
  EXPECT_TRUE(link->wire->written.empty());
  EXPECT_NE(session->TCPClient, nullptr);
}

// A 24-byte hello (the type, 8 challenge bytes and 15 more) is too short. A description that stops
// after the tunnel id byte lacks the byte that becomes TunnelLocalInterfaceId. A name that
// announces 5 bytes with only one present fails the text read.
INSTANTIATE_TEST_SUITE_P(Cases, ControlErrorTest,
                         ::testing::Values(ControlErrorCase{"empty", "", "Communication error. Protocol mismatch"},
                                           ControlErrorCase{"hello_of_24_bytes",
                                                            "00"
                                                            "4142434445464748"
                                                            "303030303030303030303030303030",
                                                            "Communication error. Hello too short"},
                                           ControlErrorCase{"reply_of_one_byte", "01",
                                                            "Communication error. Authorization reply too short"},
                                           ControlErrorCase{"description_without_kind", "01010407",
                                                            "Communication error. Tunnel description too short"},
                                           ControlErrorCase{"description_name_cut_short", "0101040701000541",
                                                            "Communication error. Text too short"}),
                         test::ByCaseName());

// Types 02 and FF are ignored whatever follows them: the status, the authorization and the wire
// are left unchanged.
TEST_F(SessionUnit, UnknownControlMessageChangesNothing) {
  auto session = ConnectedSession();
  client->orvConnectionStatus = orvConnectedButNotAuthorizedYet;
  for (const char* hex : {"02", "0201", "FF00"}) session->HandleControlMessage(FromHex(hex));
  EXPECT_EQ(client->orvConnectionStatus, orvConnectedButNotAuthorizedYet);
  EXPECT_FALSE(session->authorized);
  EXPECT_TRUE(link->wire->written.empty());
}

TEST_F(SessionUnit, RefusedKeyDisconnectsWithBadTunnelKey) {
  // Any second byte other than 01 is a refusal, even with more bytes after it, as in 01FF0401.
  for (const char* verdict : {"0100", "0102", "01FF0401"}) {
    auto session = ConnectedSession();
    client->forceTunnelSetup = true;
    sink.Clear();
    // A refusal throws Authorization failed after disconnecting with orvCloseReason_BadTunnelKey,
    // clearing forceTunnelSetup and dropping the client. Because wasDisconnected is set, the next
    // attempt waits.
    EXPECT_EQ(ErrorOf([&] { session->HandleControlMessage(FromHex(verdict)); }), "Authorization failed") << verdict;
    EXPECT_EQ(client->orvConnectionStatus, orvDisconnected);
    EXPECT_EQ(client->orvCloseReason, orvCloseReason_BadTunnelKey);
    EXPECT_FALSE(client->forceTunnelSetup);
    EXPECT_EQ(session->TCPClient, nullptr);
    EXPECT_TRUE(session->wasDisconnected);
    EXPECT_FALSE(session->authorized);
    EXPECT_GE(sink.Count(kClientFrame, WM_SLOT_STATUS), 1);
  }
}

// Acceptance keeps the previous close reason. Because settings exist, it sets HasDataFromOthers
// and clears latestLocalportSettingsSent so the port settings are sent again; that flag is read
// under BytesCriticalSection. A reply of only the type and the verdict carries no description, so
// TunnelName stays empty.
TEST_F(SessionUnit, AcceptedReplyAuthorizesAndMakesTheSettingsDueAgain) {
  auto session = ConnectedSession();
  client->orvCloseReason = orvCloseReason_BadTunnelKey;
  SetSettings("PortOpened: True", true);
  sink.Clear();
  session->HandleControlMessage(ByteString("\x01\x01", 2));

  EXPECT_TRUE(session->authorized);
  EXPECT_EQ(client->orvConnectionStatus, orvConnectedAndAuthorized);
  EXPECT_EQ(client->orvCloseReason, orvCloseReason_BadTunnelKey);  // the reason is left as it was
  EXPECT_TRUE(client->HasDataFromOthers);
  {
    std::lock_guard lock(client->BytesCriticalSection);
    EXPECT_FALSE(client->latestLocalportSettingsSent);
  }
  EXPECT_EQ(client->TunnelName.Get(), "");
  EXPECT_EQ(sink.Count(kClientFrame, WM_SLOT_STATUS), 1);
  EXPECT_THAT(TakePendingLogText(), HasSubstr("Authorization successful"));
  EXPECT_FALSE(session->learningDone);
}

TEST_F(SessionUnit, AcceptedReplyWithoutSettingsLeavesTheQueueFlagAlone) {
  auto session = ConnectedSession();
  // With no settings stored, acceptance does not set HasDataFromOthers, even when a third byte
  // follows the verdict.
  session->HandleControlMessage(ByteString("\x01\x01\x07", 3));
  EXPECT_TRUE(session->authorized);
  EXPECT_FALSE(client->HasDataFromOthers);
}

TEST_F(SessionUnit, TunnelDescriptionIsStoredAsUtf8) {
  auto session = ConnectedSession();
  // After the type and the verdict come the kind byte 04, tunnel id 7 and interface id 1. Then
  // follow four short texts: the name, the description, the default parameters and the parameter
  // description. The name's single-byte text is stored converted to UTF-8, while the ASCII texts
  // stay as they are.
  const ByteString reply = ByteString("\x01\x01\x04\x07\x01", 5) + test::ShortText(FromHex("CDE0F1EEF1")) +
                           test::ShortText("desc") + test::ShortText("") + test::ShortText("9600,8,N,1");
  session->HandleControlMessage(reply);
  EXPECT_EQ(client->TunnelId, 7);
  EXPECT_EQ(client->TunnelLocalInterfaceId, 1);
  EXPECT_EQ(client->TunnelName.Get(), "Насос");
  EXPECT_EQ(client->TunnelDesc.Get(), "desc");
  EXPECT_EQ(client->TunnelDefParamsStr.Get(), "");
  EXPECT_EQ(client->TunnelParamsDesc.Get(), "9600,8,N,1");
}

TEST_F(SessionUnit, LearningSessionEndsOnAcceptance) {
  // A learning session (ConnectedSession(true)) ends on an acceptance with a description.
  // LearningDone is set and the session disconnects with orvCloseReason_notYetConnected, after
  // storing interface id 2 and the name A from 000141.
  auto session = ConnectedSession(true);
  session->HandleControlMessage(
      FromHex("0101040702"
              "000141"
              "0000"
              "0000"
              "0000"));
  EXPECT_TRUE(session->learningDone);
  EXPECT_EQ(client->orvConnectionStatus, orvDisconnected);
  EXPECT_EQ(client->orvCloseReason, orvCloseReason_notYetConnected);
  EXPECT_EQ(client->TunnelLocalInterfaceId, 2);
  EXPECT_EQ(client->TunnelName.Get(), "A");
}

// Stored is the server expected to be kept, validitySeconds is how far the deadline lies from now,
// and reconnects says whether the session drops the client.
struct RedirectCase {
  const char* name;
  ByteString payload;
  std::string stored;  // empty: nothing stored
  int validitySeconds;
  bool reconnects;
};

// Builds type 01, verdict 01 and kind 02, then the server as a short text, then the validity bytes
// exactly as given, so that cases can cut them short.
ByteString RedirectReply(const ByteString& server, const ByteString& validity) {
  return ByteString("\x01\x01\x02", 3) + test::ShortText(server) + validity;
}

class RedirectTest : public SessionUnit, public ::testing::WithParamInterface<RedirectCase> {};

// Stored deadlines are checked to lie between before + validity and now + validity, since the
// session reads the clock in between. A reconnect drops the client with
// orvCloseReason_ReconnectToADifferentServer and leaves wasDisconnected false. Authorized stays
// false either way.
TEST_P(RedirectTest, StoresAValidServerAndReconnects) {
  const RedirectCase& c = GetParam();
  auto session = ConnectedSession();
  client->orvConnectionStatus = orvConnectedButNotAuthorizedYet;
  const auto before = std::chrono::system_clock::now();
  session->HandleControlMessage(c.payload);

  if (!c.stored.empty()) {
    EXPECT_EQ(session->FinalServerNameWithPort, c.stored);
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
    EXPECT_FALSE(session->wasDisconnected);  // the next attempt goes at once
  } else {
    EXPECT_EQ(client->orvConnectionStatus, orvConnectedButNotAuthorizedYet);
    EXPECT_NE(session->TCPClient, nullptr);
  }
  EXPECT_FALSE(session->authorized);
}

// Validity is two bytes, high byte first, so 00 3C is 60 s. A payload shorter than 6 bytes is
// ignored and the connection kept; every other case reconnects. An empty or 300-byte server, or
// missing or cut validity bytes, store nothing, while a 299-byte server with validity 0 is stored.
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

}  // namespace
}  // namespace orv
