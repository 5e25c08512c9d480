// The control side of the relay session: the hello and the authorization it answers with, the
// service's verdict, redirects, the tunnel description and the datasource status.
#include <stdexcept>
#include <string>

#include "core/notifications.h"
#include "core/tick_counter.h"
#include "relay/modbusCrc.h"
#include "relay/relay_messages.h"
#include "session/ansi_text.h"
#include "session/file_version.h"
#include "session/relay_control.h"
#include "session/relay_session.h"

namespace orv {
namespace {

// Upper bound on a text's length from the service. Redirect and HandleDatasourceStatus both take
// only lengths 1 to 299.
constexpr size_t kMaxServiceText = 299;

// Reads one payload byte as unsigned and checks no bounds, so every caller tests the payload size
// first.
uint8_t Byte(const ByteString& payload, size_t at) { return static_cast<uint8_t>(payload[at]); }

// True for the three close reasons that HandleDatasourceStatus treats as another tunnel
// interfering; a closed channel with one of them makes the session disconnect.
bool InterferingTunnel(TDatasourceCloseReason reason) {
  return reason == crClosedDueToOpenErrorDueToInterferedTunnel ||
         reason == crClosedDueToOpenErrorDueToMultipleInterferedTunnels || reason == crClosedDueToInterferedTunnel;
}

}  // namespace

// Dispatches on the first byte. A hello is answered with an authorization request, and an
// authorization reply either ends the session, redirects it or accepts it. Other kinds are
// ignored.
void TOrvalisThread::HandleControlMessage(const ByteString& payload) {
  if (payload.empty()) throw std::runtime_error("Communication error. Protocol mismatch");
  TConnection& slot = *connectionInfo;
  switch (Byte(payload, 0)) {
    case kControlHello: {
      if (payload.size() < kHelloLength) throw std::runtime_error("Communication error. Hello too short");
      slot.anotherTunnelExists.store(false);
      // The CRC of the hello's challenge bytes goes into the request, which ties the answer to
      // this hello.
      const uint16_t crc =
          ModbusCrc16(reinterpret_cast<const uint8_t*>(payload.data()) + kHelloChallengeAt, kHelloChallengeLength);
      key = payload.substr(kHelloSessionKeyAt, kHelloSessionKeyLength);  // the answer already goes under it
      // The request carries the CRC, the tunnel key and this program's file version as four dotted
      // numbers.
      const ByteString request =
          BuildAuthorizationRequest(crc, tunnelKey, GetFileVersionString(kOwnProgramFile, "%d.%d.%d.%d"));
      WriteRelayMessage(&slot, Client(), kRelayControlMessage, request, key);
      break;
    }
    case kControlAuthorizationReply:
      if (payload.size() < 2) throw std::runtime_error("Communication error. Authorization reply too short");
      // Any second byte other than the accepted value is a refusal. Tunnel setup stops being
      // forced, the state records a bad tunnel key, the session disconnects, and the throw ends
      // the handling.
      if (Byte(payload, 1) != kAuthorizationAccepted) {
        slot.forceTunnelSetup.store(false);
        SetState(orvDisconnected, orvCloseReason_BadTunnelKey);
        Disconnect();
        throw std::runtime_error("Authorization failed");
      }
      // A third byte chooses what follows an acceptance. A reply of exactly two bytes counts as a
      // plain acceptance.
      if (payload.size() > 2 && Byte(payload, 2) == kReplyRedirect) {
        Redirect(payload);
      } else {
        AcceptedReply(payload);
      }
      break;
    default:
      break;
  }
}

// Layout: a 16-bit length at offset 3, the server text from byte 5, then a 16-bit count of
// seconds. For length 10 the payload needs at least 17 bytes: the text is at 5..14 and the seconds
// at 15..16. A bad length keeps the old target, but the session still disconnects.
void TOrvalisThread::Redirect(const ByteString& payload) {
  // Fewer than six bytes returns without setting a state and without disconnecting.
  if (payload.size() < 6) return;
  const size_t length = ReadBigEndian16(payload, 3);
  if (length >= 1 && length <= kMaxServiceText && payload.size() >= 7 + length) {
    FinalServerNameWithPort = AnsiToUtf8(std::string_view(payload).substr(5, length));
    Log("New server: " + FinalServerNameWithPort);
    finalServerCanConnectTill =
        std::chrono::system_clock::now() + std::chrono::seconds(ReadBigEndian16(payload, 5 + length));
  }
  SetState(orvDisconnected, orvCloseReason_ReconnectToADifferentServer);
  Disconnect();
}

// Marks the session authorized and posts the status. It reads a tunnel description when the third
// byte announces one. A session run only to learn tunnel info is then set disconnected and flagged
// done.
void TOrvalisThread::AcceptedReply(const ByteString& payload) {
  TConnection& slot = *connectionInfo;
  MarkSettingsDue(slot);
  authorized = true;
  slot.orvConnectionStatus.store(orvConnectedAndAuthorized);
  BoundQueue(false);
  PostStatus();
  Log("Authorization successful");
  if (payload.size() > 2 && Byte(payload, 2) == kReplyTunnelDescription) ReadTunnelDescription(payload);
  if (justLearnTunnelInfo) {
    SetState(orvDisconnected, orvCloseReason_notYetConnected);
    learningDone = true;
  }
}

void TOrvalisThread::ReadTunnelDescription(const ByteString& payload) {
  TConnection& slot = *connectionInfo;
  // The two size checks are separate, so a four-byte payload stores the tunnel id before the
  // second check throws.
  if (payload.size() < 4) throw std::runtime_error("Communication error. Tunnel description too short");
  slot.TunnelId.store(Byte(payload, 3));
  if (payload.size() < 5) throw std::runtime_error("Communication error. Tunnel description too short");
  slot.TunnelLocalInterfaceId.store(Byte(payload, 4));
  // The four texts are read in order from one cursor: name, description, default parameters,
  // parameter description.
  size_t at = 5;
  for (AtomicText* field : {&slot.TunnelName, &slot.TunnelDesc, &slot.TunnelDefParamsStr, &slot.TunnelParamsDesc})
    field->Set(AnsiToUtf8(ReadShortString(payload, at)));
}

// Fields are stored into the slot as they are parsed. A payload cut short therefore leaves the
// earlier fields updated when need throws.
void TOrvalisThread::HandleDatasourceStatus(const ByteString& payload) {
  TConnection& slot = *connectionInfo;
  size_t at = kDataMarkerLength;
  // need throws unless count bytes remain after at. The first test keeps the subtraction from
  // wrapping when at is past the end.
  const auto need = [&](size_t count) {
    if (payload.size() < at || payload.size() - at < count)
      throw std::runtime_error("Communication error. Datasource status too short");
  };
  // A text is taken when its length is 1..299; otherwise the field is emptied and the length's bytes
  // are not skipped.
  const auto text = [&](AtomicText& field) {
    need(2);
    const size_t length = ReadBigEndian16(payload, at);
    at += 2;
    if (length < 1 || length > kMaxServiceText) {
      field.Set({});
      return;
    }
    need(length);
    field.Set(payload.substr(at, length));
    at += length;
  };

  text(slot.datasourceWebserverParams);
  need(1);
  // Only the byte value 1 counts as connected; any other value is false.
  slot.datasourceConnectedToServer.store(Byte(payload, at++) == 1);
  need(1);
  const auto state = static_cast<TDatasourceChannelState>(Byte(payload, at++));
  slot.datasourceChannelState.store(state);
  need(1);
  const auto reason = static_cast<TDatasourceCloseReason>(Byte(payload, at++));
  slot.datasourceCloseReason.store(reason);
  text(slot.datasourceChannelStateExtendedString);

  // A closed channel caused by an interfering tunnel holds the session on waitDialog and
  // disconnects it. The status is posted and logged in either case.
  if (state == dcsClosed && InterferingTunnel(reason)) {
    slot.waitDialog.store(true);
    SetState(orvDisconnected, orvCloseReason_Datasource);
    Disconnect();
  }
  PostStatus();
  Log("ds connected to server: " + std::string(slot.datasourceConnectedToServer.load() ? "1" : "0") +
      ", ds channels state: " + std::to_string(static_cast<int>(state)) +
      "; web params: " + AnsiToUtf8(slot.datasourceWebserverParams.Get()));
}

}  // namespace orv
