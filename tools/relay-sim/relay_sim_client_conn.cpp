/*
 * Serves one client connection of the simulated relay service, following the scenario plan chosen
 * for the connection and the tunnel plan chosen for the key it presents. Begin records the
 * connect, arms the plan's close timer and sends the hello, now or after a delay. SendHello swaps
 * the message key to a session key. Incoming bytes are cut into messages that Handle routes: one
 * authorization request goes to Authorize, which picks a verdict and has Reply answer after any
 * scripted steps. After an accept, data is echoed, passed to the tunnel's devices or dropped, by
 * device mode, and each event is emitted as a record.
 */
#include "relay_sim_client_conn.h"

#include <memory>
#include <random>
#include <stdexcept>
#include <utility>

#include "core/trafficMonU.h"
#include "relay-service/relay_wire.h"
#include "relay/modbusCrc.h"
#include "relay/relay_messages.h"
#include "relay_sim_server_core.h"

namespace orv::relaysim {
namespace {

// Fills the result four bytes per 32-bit word, low byte first; for 6 bytes two words are drawn and
// the last two bytes of the second are dropped.
ByteString RandomBytes(size_t count) {
  static thread_local std::random_device source;
  ByteString bytes;
  while (bytes.size() < count) {
    const uint32_t word = source();
    for (int i = 0; i < 4 && bytes.size() < count; ++i) bytes.push_back(static_cast<char>(word >> (8 * i)));
  }
  return bytes;
}

const char* VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::Accept:
      return "accept";
    case Verdict::Refuse:
      return "refuse";
    case Verdict::Redirect:
      return "redirect";
    case Verdict::Silent:
      return "silent";
  }
  return "?";
}

// Each "${PORT}" is replaced with the decimal port, e.g. "localhost:${PORT}" with 7000 gives
// "localhost:7000"; the search resumes where the digits begin, and digits never form the
// placeholder again.
ByteString ReplacePort(ByteString text, uint16_t port) {
  static const std::string kPlaceholder = "${PORT}";
  for (size_t at = text.find(kPlaceholder); at != std::string::npos; at = text.find(kPlaceholder, at))
    text.replace(at, kPlaceholder.size(), std::to_string(port));
  return text;
}

}  // namespace

// The scenario plan is looked up by id - 1, and key_ starts as the initial key until the hello
// replaces it.
ClientConn::ClientConn(ServerCore& server, asio::ip::tcp::socket socket, uint64_t id)
    : Endpoint(server, std::move(socket), id, "conn"),
      plan_(server.Options().scenario.ForConnection(id - 1)),
      key_(server.Options().initialKey) {}

void ClientConn::Begin(const std::string& peer) {
  Record line = Line("connect");
  line["peer"] = peer;
  line["hello"] = plan_.hello;
  server_.Emit(line);
  if (plan_.closeAfterMs > 0) After(plan_.closeAfterMs, [this] { CloseAfterFlush("close_after_ms"); });
  if (plan_.hello) {
    if (plan_.helloDelayMs > 0)
      After(plan_.helloDelayMs, [this] { SendHello(); });
    else
      SendHello();
  }
  // Reading starts whether or not a hello is planned; control messages that arrive first are
  // ignored by Handle.
  MaybeRead();
}

// Splits bytes into kReadChunk pieces, each sent and recorded as its own data message; empty input
// sends nothing.
void ClientConn::SendData(std::string_view bytes) {
  for (size_t at = 0; at < bytes.size(); at += kReadChunk) {
    const std::string_view piece = bytes.substr(at, kReadChunk);
    Send(kRelayDataMessage, DataPayload(piece));
    RecordData("out", piece);
  }
}

// Backpressure applies only after authorization: echo mode stops reading while its own send
// backlog exceeds kHighWater, TCP mode while the server reports the tunnel's devices backlogged.
bool ClientConn::ReadBlocked() const {
  if (!authorized_) return false;
  switch (Device().mode) {
    case DeviceMode::Echo:
      return Backlog() > kHighWater;
    case DeviceMode::Tcp:
      return server_.DevicesBacklogged(tunnelKey_);
    case DeviceMode::None:
      return false;
  }
  return false;
}

// Once this side's queue drains, the tunnel's other side is resumed and this side reads again.
void ClientConn::OnDrained() {
  if (authorized_) server_.ResumeTunnel(tunnelKey_);
  MaybeRead();
}

// An unauthorized connection passes an empty tunnel key, since it never joined a tunnel.
void ClientConn::OnClosed() { server_.Forget(id_, authorized_ ? tunnelKey_ : ByteString(), this); }

void ClientConn::RecordData(const char* dir, std::string_view bytes) {
  if (!server_.Recording()) return;
  Record line = Line("data");
  line["dir"] = dir;
  server_.AddDataBytes(line, bytes);
  server_.Emit(line);
}

// Every message is encoded with the current key_, so messages sent before and after SendHello use
// different keys.
void ClientConn::Send(uint8_t type, const ByteString& payload) { Queue(EncodeRelayMessage(type, payload, key_)); }

void ClientConn::SendHello() {
  const ByteString challenge = plan_.challenge.value_or(RandomBytes(kHelloChallengeLength));
  const ByteString sessionKey = plan_.sessionKey.value_or(RandomBytes(kHelloSessionKeyLength));
  // The hello is sent before key_ is swapped, so the hello itself goes out under the initial key;
  // the challenge is kept for the CRC check in Authorize.
  Send(kRelayControlMessage, HelloPayload(challenge, sessionKey));
  challenge_ = challenge;
  key_ = sessionKey;  // everything after the hello, both ways
  helloSent_ = true;
  Record line = Line("hello");
  line["challenge"] = HexText(challenge);
  server_.Emit(line);
  RunActions(plan_.afterHello);
}

void ClientConn::OnBytes(std::string_view bytes) {
  input_.append(bytes);
  // input_ keeps any partial message for the next call; the callback returns false once a handler
  // closed the connection, so no further messages are handled.
  const auto bad = TakeRelayMessages(input_, key_, [this](uint8_t type, const ByteString& payload) {
    Handle(type, payload);
    return !Closed();
  });
  if (bad) BadInput(*bad);
}

void ClientConn::BadInput(const std::string& reason) {
  Record line = Line("bad_input");
  line["reason"] = reason;
  server_.Emit(line);
  Close(reason, "service");
}

void ClientConn::Ignored(uint8_t type, const ByteString& payload, const char* reason) {
  Record line = Line("ignored");
  line["type"] = type;
  line["reason"] = reason;
  line["hex"] = HexText(payload);
  server_.Emit(line);
}

void ClientConn::Handle(uint8_t type, const ByteString& payload) {
  switch (type) {
    case kRelayControlMessage:
      // Only one authorization request is answered, and only after the hello; repeats are recorded
      // as ignored.
      if (!helloSent_) return Ignored(type, payload, "before the hello");
      if (answered_) return Ignored(type, payload, "authorization already requested");
      return Authorize(payload);
    case kRelayKeepAliveMessage: {
      Record line = Line("keepalive");
      line["dir"] = "in";
      server_.Emit(line);
      return;
    }
    case kRelayDataMessage: {
      // A data payload needs the marker in byte 0 and its kind in byte 1; both make up
      // kDataMarkerLength before the content.
      if (payload.size() < kDataMarkerLength || static_cast<uint8_t>(payload[0]) != kDataMessageMarker)
        return Ignored(type, payload, "not data or settings");
      if (!authorized_) return Ignored(type, payload, "before authorization");
      const uint8_t kind = static_cast<uint8_t>(payload[1]);
      if (kind == kDataBytesMarker) return FromClient(std::string_view(payload).substr(kDataMarkerLength));
      if (kind == kDataSettingsMarker) return Settings(payload.substr(kDataMarkerLength));
      return Ignored(type, payload, "unknown kind");
    }
    default:
      return Ignored(type, payload, "unused type");
  }
}

void ClientConn::Authorize(const ByteString& payload) {
  const auto request = ParseAuthorizationRequest(payload);
  if (!request) return BadInput("malformed authorization request");
  answered_ = true;
  tunnelKey_ = request->tunnelKey;
  tunnel_ = &server_.Options().scenario.ForKey(tunnelKey_);
  // The server's attempt counter for this key selects the plan, so repeated connections with one
  // key can meet different verdicts.
  const size_t attempt = server_.NextAttempt(tunnelKey_);
  const TunnelPlan& plan = tunnel_->ForAttempt(attempt);
  const uint16_t expected = ModbusCrc16(reinterpret_cast<const uint8_t*>(challenge_.data()), challenge_.size());
  const bool crcOk = request->crc == expected;
  // A wrong CRC turns any verdict into Refuse except Silent, which stays silent: an Accept plan
  // with a bad CRC is refused with the plan's refuse code.
  const Verdict verdict = crcOk || plan.verdict == Verdict::Silent ? plan.verdict : Verdict::Refuse;

  // The tunnel key is what the tests check: this test service records it as sent.
  Record line = Line("auth");
  line["tunnel_key"] = tunnelKey_;
  line["key_length"] = tunnelKey_.size();
  line["key_length_byte"] = request->keyLengthByte;
  // True when ForKey returned an entry other than the scenario's unknownKey entry.
  line["known_key"] = &server_.Options().scenario.ForKey(tunnelKey_) != &server_.Options().scenario.unknownKey;
  line["attempt"] = attempt;
  line["crc"] = request->crc;
  line["crc_ok"] = crcOk;
  line["version"] = request->version;
  line["verdict"] = VerdictName(verdict);
  server_.Emit(line);

  // Scripted beforeReply steps run first; the reply is added at replyDelayMs unless the verdict is
  // Silent, in which case no reply ever comes and answered_ keeps later requests ignored.
  std::vector<Step> steps = ToSteps(plan.beforeReply);
  if (verdict != Verdict::Silent)
    steps.push_back({plan.replyDelayMs, [this, &plan, verdict] { Reply(plan, verdict); }});
  RunSteps(std::move(steps));
}

void ClientConn::Reply(const TunnelPlan& plan, Verdict verdict) {
  ByteString reply;
  // The plan's raw reply is used only when the verdict is the plan's own; a refusal forced by a
  // bad CRC builds a standard refuse reply instead.
  if (plan.reply && verdict == plan.verdict) {
    reply = *plan.reply;
  } else if (verdict == Verdict::Accept) {
    reply = AcceptReply(plan.description);
  } else if (verdict == Verdict::Redirect) {
    RedirectTarget target = plan.redirect;
    target.server = ReplacePort(target.server, server_.Port());
    reply = RedirectReply(target);
  } else {
    reply = RefuseReply(plan.refuseCode);
  }
  Send(kRelayControlMessage, reply);
  Record line = Line("reply");
  line["verdict"] = VerdictName(verdict);
  line["hex"] = HexText(reply);
  server_.Emit(line);
  // Only an accept joins the tunnel and starts keepalives, the close timer and the afterAuth
  // actions.
  if (verdict != Verdict::Accept) return;

  authorized_ = true;
  server_.JoinTunnel(tunnelKey_, std::static_pointer_cast<ClientConn>(shared_from_this()));
  if (plan.keepaliveMs > 0) KeepAliveEvery(plan.keepaliveMs);
  if (plan.closeAfterMs > 0) After(plan.closeAfterMs, [this] { CloseAfterFlush("close_after_ms"); });
  RunActions(plan.afterAuth);
}

void ClientConn::KeepAliveEvery(uint32_t ms) {
  // Repeats by rescheduling itself after each keepalive is sent.
  After(ms, [this, ms] {
    SendKeepalive();
    KeepAliveEvery(ms);
  });
}

void ClientConn::SendKeepalive() {
  Send(kRelayKeepAliveMessage, ByteString());
  Record line = Line("keepalive");
  line["dir"] = "out";
  server_.Emit(line);
}

void ClientConn::FromClient(std::string_view bytes) {
  RecordData("in", bytes);
  // Empty data is still recorded but forwards nothing.
  if (bytes.empty()) return;
  switch (Device().mode) {
    case DeviceMode::Echo:
      return SendData(bytes);
    case DeviceMode::Tcp:
      return server_.ToDevices(tunnelKey_, bytes);
    case DeviceMode::None:
      return;
  }
}

void ClientConn::Settings(const ByteString& text) {
  Record line = Line("settings");
  line["text"] = text;
  server_.Emit(line);
}

std::vector<Endpoint::Step> ClientConn::ToSteps(const std::vector<Action>& actions) {
  std::vector<Step> steps;
  // Each step runs its action at the action's atMs; the action is held by reference into the plan,
  // not copied.
  for (const Action& action : actions) steps.push_back({action.atMs, [this, &action] { Perform(action); }});
  return steps;
}

void ClientConn::Perform(const Action& action) {
  switch (action.kind) {
    case Action::Kind::Data:
      return SendData(action.bytes);
    case Action::Kind::Keepalive:
      return SendKeepalive();
    case Action::Kind::Close:
      return CloseAfterFlush("scenario close");
    case Action::Kind::Datasource: {
      const DatasourceStatus& status = action.datasource;
      Send(kRelayDataMessage, DatasourceStatusPayload(status));
      Record line = Line("datasource");
      line["connected"] = status.connectedToServer;
      line["state"] = status.channelState;
      line["close_reason"] = status.closeReason;
      line["web_params"] = status.webParams;
      line["extended"] = status.extended;
      server_.Emit(line);
      return;
    }
    case Action::Kind::Message: {
      Send(action.messageType, action.bytes);
      Record line = Line("message");
      line["dir"] = "out";
      line["type"] = action.messageType;
      line["hex"] = HexText(action.bytes);
      server_.Emit(line);
      return;
    }
  }
}

}  // namespace orv::relaysim
