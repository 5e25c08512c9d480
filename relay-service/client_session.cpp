/*
 * Serves one desktop connection to the relay. Begin sends a hello carrying a random challenge and
 * a new session key, then switches to that key and starts a deadline for the answer. The first
 * control message is taken as the authorization request. It is checked by a CRC over the challenge
 * and by a registry lookup of the tunnel key, and ends in a redirect, a refusal that is counted
 * against the host, or acceptance. Once accepted, the session joins the live tunnel; data messages
 * go to the tunnel and keep-alives watch for silence. OnClosed releases the tunnel and removes the
 * session from the service.
 */
#include "relay-service/client_session.h"

#include <sodium.h>

#include <memory>
#include <utility>

#include "relay-service/live_tunnel.h"
#include "relay-service/relay_service.h"
#include "relay/modbusCrc.h"
#include "relay/relay_messages.h"

namespace orv::relayd {
namespace {

// SendData splits larger data; for example, 40000 bytes go out as 16384, 16384 and 7232.
constexpr size_t kDataPiece = 16384;

ByteString RandomBytes(size_t count) {
  ByteString bytes(count, '\0');
  randombytes_buf(bytes.data(), bytes.size());
  return bytes;
}

// What a peer sent, fit for a log line: printable ASCII as it is, every other byte as \xHH.
std::string Printable(std::string_view text, size_t limit = 64) {
  // The backslash is escaped too, so a \x in the output always marks an escaped byte; for example,
  // "v1\n" shows as v1\x0A.
  static const char kDigits[] = "0123456789ABCDEF";
  std::string shown;
  for (const char c : text.substr(0, limit)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      shown.push_back(c);
    } else {
      shown += "\\x";
      shown.push_back(kDigits[byte >> 4]);
      shown.push_back(kDigits[byte & 15]);
    }
  }
  // Only the first 64 bytes are shown by default; "..." marks the rest.
  if (text.size() > limit) shown += "...";
  return shown;
}

}  // namespace

// key_ starts as the configured initial key, which the hello is encoded with.
ClientSession::ClientSession(RelayService& service, asio::ip::tcp::socket socket, std::string address, std::string host,
                             uint64_t number)
    : RelayPeer(service, std::move(socket), std::move(address)),
      host_(std::move(host)),
      number_(number),
      key_(service.Config().initialKey) {}

void ClientSession::Log(const std::string& text) const {
  service_.Log("desktop #" + std::to_string(number_) + " " + address_ + ": " + text);
}

void ClientSession::Begin() {
  challenge_ = RandomBytes(kHelloChallengeLength);
  const ByteString sessionKey = RandomBytes(kHelloSessionKeyLength);
  Send(kRelayControlMessage, HelloPayload(challenge_, sessionKey));
  // Send encodes the message when it is queued, so the hello above keeps the initial key and only
  // later messages use the new one.
  key_ = sessionKey;  // everything after the hello, both ways
  After(service_.Timings().handshakeMs, [this] {
    if (!answered_) Close("no authorization request in time");
  });
  // Reading starts only after the hello has been queued and the deadline set.
  MaybeRead();
}

void ClientSession::SendData(std::string_view bytes) {
  for (size_t at = 0; at < bytes.size(); at += kDataPiece)
    Send(kRelayDataMessage, DataPayload(bytes.substr(at, kDataPiece)));
}

void ClientSession::SendStatus(const DatasourceStatus& status) {
  Send(kRelayDataMessage, DatasourceStatusPayload(status));
}

// Before authorization reading is never held back; afterwards the tunnel decides.
bool ClientSession::ReadBlocked() const {
  if (!authorized_) return false;
  const LiveTunnel* tunnel = service_.FindTunnel(tunnelId_);
  return tunnel && tunnel->ClientReadBlocked(*this);
}

// The tunnel hears of the drained output first, then reading resumes.
void ClientSession::OnDrained() {
  if (LiveTunnel* tunnel = authorized_ ? service_.FindTunnel(tunnelId_) : nullptr) tunnel->ClientDrained(*this);
  MaybeRead();
}

void ClientSession::OnClosed(const std::string& reason) {
  Log("closed: " + reason);
  // The tunnel is released only if this session was given one.
  if (authorized_) {
    if (LiveTunnel* tunnel = service_.FindTunnel(tunnelId_)) tunnel->ClientGone(*this);
    service_.Release(tunnelId_);
  }
  service_.Forget(number_, true);
}

void ClientSession::Send(uint8_t type, const ByteString& payload) { Queue(EncodeRelayMessage(type, payload, key_)); }

void ClientSession::OnBytes(std::string_view bytes) {
  // Any bytes count as hearing from the desktop, even part of a message; the keep-alive check
  // measures silence from here.
  lastHeard_ = std::chrono::steady_clock::now();
  input_.append(bytes);
  // Complete messages are taken from input_ and handled in order; returning false stops the rest
  // once the session has closed.
  const auto bad = TakeRelayMessages(input_, key_, [this](uint8_t type, const ByteString& payload) {
    Handle(type, payload);
    return !Closed();
  });
  if (bad) BadInput(*bad);
}

void ClientSession::BadInput(const std::string& reason) { Close("bad input: " + reason); }

void ClientSession::Handle(uint8_t type, const ByteString& payload) {
  if (type == kRelayControlMessage) {
    if (!answered_) Authorize(payload);
    return;  // only the first request of a connection is answered
  }
  // A data payload is a marker byte, then a kind byte, then the body from kDataMarkerLength on;
  // anything else is dropped without closing.
  if (type != kRelayDataMessage || !authorized_ || payload.size() < kDataMarkerLength ||
      static_cast<uint8_t>(payload[0]) != kDataMessageMarker)
    return;  // keep-alives, and whatever this service has no use for
  LiveTunnel* tunnel = service_.FindTunnel(tunnelId_);
  if (!tunnel) return;
  const uint8_t kind = static_cast<uint8_t>(payload[1]);
  if (kind == kDataBytesMarker)
    tunnel->ClientData(*this, std::string_view(payload).substr(kDataMarkerLength));
  else if (kind == kDataSettingsMarker)
    tunnel->ClientSettings(*this, payload.substr(kDataMarkerLength));
}

void ClientSession::Authorize(const ByteString& payload) {
  const auto request = ParseAuthorizationRequest(payload);
  // A malformed request closes the connection without marking it answered.
  if (!request) return BadInput("a malformed authorization request");
  // Set before any check, so the handshake deadline no longer fires and no second request on this
  // connection is answered.
  answered_ = true;
  const uint16_t expected = ModbusCrc16(reinterpret_cast<const uint8_t*>(challenge_.data()), challenge_.size());
  // The desktop must send the Modbus CRC-16 of the challenge it was given.
  if (request->crc != expected) return Refuse("the challenge was answered wrongly");
  std::optional<TunnelRecord> record;
  try {
    record = service_.Registry().FindByKey(request->tunnelKey);
  } catch (const RegistryError& e) {
    // Not the desktop's fault: no verdict, so it tries again instead of taking its key for wrong.
    return Close(std::string("the registry could not be read: ") + e.what());
  }
  if (!record) return Refuse("an unknown tunnel key");

  // With a redirect configured, no tunnel is taken; the desktop gets the other address and its
  // validity, and the connection closes once the reply is out.
  const RelayConfig& config = service_.Config();
  if (config.redirect) {
    Send(kRelayControlMessage, RedirectReply({ByteString(*config.redirect), config.redirectValiditySeconds, {}}));
    Log("tunnel \"" + record->name + "\": sent to " + *config.redirect);
    return CloseAfterFlush("sent to another service");
  }

  TunnelDescription description;
  // The record's id is narrowed to a byte here; tunnelId_ below keeps the full value.
  description.TunnelId = static_cast<uint8_t>(record->id);
  description.TunnelLocalInterfaceId = record->localInterface;
  // The name is sent in Windows-1251.
  description.TunnelName = Utf8ToWindows1251(record->name);
  Send(kRelayControlMessage, AcceptReply(description));
  // The accept reply is queued before the session joins the tunnel, so it reaches the desktop
  // ahead of any tunnel data.
  authorized_ = true;
  tunnelId_ = record->id;
  Log("authorized for tunnel \"" + record->name + "\" (version " + Printable(request->version) + ")");
  // A keepAliveMs of 0 turns keep-alives and the silence check off.
  if (service_.Timings().keepAliveMs > 0) KeepAliveLoop();
  service_.Tunnel(*record).Authorized(std::static_pointer_cast<ClientSession>(shared_from_this()));
}

// The failure is counted against host_, not address_; closing after the flush lets the refusal
// reach the desktop.
void ClientSession::Refuse(const std::string& why) {
  Send(kRelayControlMessage, RefuseReply(0));
  service_.AuthorizationFailed(host_);
  CloseAfterFlush("refused: " + why);
}

// A desktop whose connection died without a word would otherwise hold its tunnel against every other.
void ClientSession::KeepAliveLoop() {
  // Each tick either closes or sends an empty keep-alive and schedules the next tick. For example,
  // with 10000 ms ticks and 30000 ms of allowed silence, a silent desktop is closed 30 to 40 s
  // after its last bytes.
  After(service_.Timings().keepAliveMs, [this] {
    const auto silent = std::chrono::steady_clock::now() - lastHeard_;
    if (silent >= std::chrono::milliseconds(service_.Timings().clientSilenceMs))
      return Close("the desktop went silent");
    Send(kRelayKeepAliveMessage, ByteString());
    KeepAliveLoop();
  });
}

}  // namespace orv::relayd
