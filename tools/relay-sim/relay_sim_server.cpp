#include "relay_sim_server.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include <asio.hpp>

#include "core/trafficMonU.h"
#include "relay/modbusCrc.h"

namespace orv::relaysim {
namespace {

using asio::ip::tcp;

constexpr size_t kReadChunk = 16384;
// A peer that does not read its bytes stops the reading of whoever feeds it, so memory stays bounded.
constexpr size_t kHighWater = size_t{1} << 20;
constexpr size_t kLowWater = size_t{256} << 10;
constexpr size_t kMaxClients = 1024;

ByteString RandomBytes(size_t count) {
  static thread_local std::random_device source;
  ByteString bytes;
  while (bytes.size() < count) {
    const uint32_t word = source();
    for (int i = 0; i < 4 && bytes.size() < count; ++i) bytes.push_back(static_cast<char>(word >> (8 * i)));
  }
  return bytes;
}

std::string EndpointText(const tcp::endpoint& endpoint) {
  const std::string address = endpoint.address().to_string();
  const std::string host = endpoint.address().is_v6() ? "[" + address + "]" : address;
  return host + ":" + std::to_string(endpoint.port());
}

const char* VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::Accept: return "accept";
    case Verdict::Refuse: return "refuse";
    case Verdict::Redirect: return "redirect";
    case Verdict::Silent: return "silent";
  }
  return "?";
}

ByteString ReplacePort(ByteString text, uint16_t port) {
  static const std::string kPlaceholder = "${PORT}";
  for (size_t at = text.find(kPlaceholder); at != std::string::npos; at = text.find(kPlaceholder, at))
    text.replace(at, kPlaceholder.size(), std::to_string(port));
  return text;
}

}  // namespace

class Endpoint;
class ClientConn;
class DeviceConn;

// Handlers capture the server by plain pointer: the io_context is its first member, so it outlives
// every other member, and its destruction drops any handler still pending.
class ServerCore {
 public:
  explicit ServerCore(ServerOptions options);

  // --- used by the connections (service thread) ---
  const ServerOptions& Options() const { return options_; }
  bool Recording() const { return options_.recorder != nullptr; }
  Record Event(const char* name) const;
  void Emit(const Record& line) const {
    if (options_.recorder) options_.recorder->Write(line);
  }
  size_t NextAttempt(const ByteString& tunnelKey) { return attempts_[tunnelKey]++; }
  void JoinTunnel(const ByteString& tunnelKey, const std::shared_ptr<ClientConn>& client);
  void Forget(uint64_t id, const ByteString& tunnelKey, const void* endpoint);
  void ToDevices(const ByteString& tunnelKey, std::string_view bytes);
  void ToClients(const ByteString& tunnelKey, std::string_view bytes);
  bool DevicesBacklogged(const ByteString& tunnelKey) const;
  bool ClientsBacklogged(const ByteString& tunnelKey) const;
  void ResumeTunnel(const ByteString& tunnelKey);

  // --- the server's face ---
  void Run(bool stopOnSignals);
  void Start();
  void Stop();
  uint16_t Port() const { return port_; }
  std::string Address() const { return address_; }
  std::vector<std::pair<ByteString, uint16_t>> DevicePorts() const { return devicePorts_; }

  asio::io_context io;

 private:
  struct Tunnel {
    std::vector<std::weak_ptr<ClientConn>> clients;  // authorized connections of the key
    std::vector<std::weak_ptr<DeviceConn>> devices;
    std::unique_ptr<tcp::acceptor> deviceAcceptor;
  };

  void AcceptClients();
  void AcceptDevices(const ByteString& tunnelKey);
  void Shutdown();

  ServerOptions options_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  tcp::acceptor acceptor_;
  asio::steady_timer acceptRetry_;
  asio::signal_set signals_;
  uint16_t port_ = 0;
  std::string address_;
  std::vector<std::pair<ByteString, uint16_t>> devicePorts_;
  std::map<ByteString, Tunnel> tunnels_;
  std::map<ByteString, size_t> attempts_;
  std::map<uint64_t, std::shared_ptr<Endpoint>> live_;  // every open connection, to close them at stop
  size_t liveClients_ = 0;
  uint64_t nextClient_ = 0, nextDevice_ = 0;
  bool stopped_ = false;

  std::mutex threadMutex_;
  std::thread thread_;

  friend class ClientConn;
  friend class DeviceConn;
};

// --- One TCP peer: buffered writes, reads that pause while a receiver is backlogged, timers -------

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  // `kind` names the peer in records: "conn" for a relay client, "device" for a simulated device.
  Endpoint(ServerCore& server, tcp::socket socket, uint64_t id, const char* kind)
      : server_(server), socket_(std::move(socket)), id_(id), kind_(kind), chunk_(kReadChunk) {}
  virtual ~Endpoint() = default;

  size_t Backlog() const { return backlog_; }
  bool Closed() const { return closed_; }

  void MaybeRead() {
    if (reading_ || closed_ || ReadBlocked()) return;
    reading_ = true;
    socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this(), this](asio::error_code ec, size_t n) {
      reading_ = false;
      if (closed_) return;
      if (ec) {
        Close(ec == asio::error::eof ? "closed by the peer" : "read failed: " + ec.message(), "peer");
        return;
      }
      OnBytes(std::string_view(chunk_.data(), n));
      MaybeRead();
    });
  }

  void Queue(ByteString bytes) {
    if (closed_ || bytes.empty()) return;
    backlog_ += bytes.size();
    queue_.push_back(std::move(bytes));
    if (!writing_) WriteNext();
  }

  // Closes at once; pending output is dropped.
  void Close(const std::string& reason, const char* by) {
    if (closed_) return;
    auto self = shared_from_this();
    closed_ = true;
    for (auto& timer : timers_) timer.cancel();
    asio::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    backlog_ = 0;  // the queue itself stays until the object goes: a cancelled write may still point into it
    Record line = Line(kind_ == std::string_view("conn") ? "disconnect" : "device_disconnect");
    line["by"] = by;
    line["reason"] = reason;
    server_.Emit(line);
    OnClosed();
  }

  // Closes once everything queued so far has been written.
  void CloseAfterFlush(const std::string& reason) {
    if (closed_) return;
    if (!writing_) return Close(reason, "service");
    closeReason_ = reason;
  }

 protected:
  virtual bool ReadBlocked() const = 0;
  virtual void OnBytes(std::string_view bytes) = 0;
  virtual void OnDrained() = 0;
  virtual void OnClosed() = 0;

  // A record about this peer.
  Record Line(const char* event) const {
    Record line = server_.Event(event);
    line[kind_] = id_;
    return line;
  }

  void After(uint32_t ms, std::function<void()> action) {
    if (closed_) return;  // a timer nobody cancels would keep the service from stopping
    auto timer = timers_.emplace(timers_.end(), server_.io, std::chrono::milliseconds(ms));
    timer->async_wait([self = shared_from_this(), this, timer, action = std::move(action)](asio::error_code ec) {
      timers_.erase(timer);
      if (!ec && !closed_) action();
    });
  }

  // Runs `steps` in the order of their times (ties keep their order), each at its time after now.
  struct Step {
    uint32_t atMs;
    std::function<void()> action;
  };
  void RunSteps(std::vector<Step> steps) {
    std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.atMs < b.atMs; });
    ContinueSteps(std::make_shared<std::vector<Step>>(std::move(steps)), 0, 0);
  }

  ServerCore& server_;
  tcp::socket socket_;
  const uint64_t id_;
  const char* const kind_;

 private:
  void ContinueSteps(std::shared_ptr<std::vector<Step>> steps, size_t next, uint32_t elapsed) {
    for (; next < steps->size() && (*steps)[next].atMs <= elapsed; ++next) {
      if (closed_) return;
      (*steps)[next].action();
    }
    if (next == steps->size() || closed_) return;
    const uint32_t at = (*steps)[next].atMs;
    After(at - elapsed, [this, steps, next, at] { ContinueSteps(steps, next, at); });
  }

  void WriteNext() {
    writing_ = true;
    asio::async_write(socket_, asio::buffer(queue_.front()), [self = shared_from_this(), this](asio::error_code ec, size_t) {
      writing_ = false;
      if (closed_) return;
      if (ec) {
        Close("write failed: " + ec.message(), "peer");
        return;
      }
      const bool wasAbove = backlog_ > kLowWater;
      backlog_ -= queue_.front().size();
      queue_.pop_front();
      if (!queue_.empty()) WriteNext();
      else if (!closeReason_.empty()) return Close(closeReason_, "service");
      if (wasAbove && backlog_ <= kLowWater) OnDrained();
    });
  }

  std::vector<char> chunk_;
  std::deque<ByteString> queue_;
  size_t backlog_ = 0;
  bool reading_ = false, writing_ = false, closed_ = false;
  std::string closeReason_;
  std::list<asio::steady_timer> timers_;
};

// --- A relay client ------------------------------------------------------------------------------

class ClientConn : public Endpoint {
 public:
  ClientConn(ServerCore& server, tcp::socket socket, uint64_t id)
      : Endpoint(server, std::move(socket), id, "conn"),
        plan_(server.Options().scenario.ForConnection(id - 1)),
        key_(server.Options().initialKey) {}

  void Begin(const std::string& peer) {
    Record line = Line("connect");
    line["peer"] = peer;
    line["hello"] = plan_.hello;
    server_.Emit(line);
    if (plan_.closeAfterMs > 0) After(plan_.closeAfterMs, [this] { CloseAfterFlush("close_after_ms"); });
    if (plan_.hello) {
      if (plan_.helloDelayMs > 0) After(plan_.helloDelayMs, [this] { SendHello(); });
      else SendHello();
    }
    MaybeRead();
  }

  // The tunnel's bytes from the device, as data messages.
  void SendData(std::string_view bytes) {
    for (size_t at = 0; at < bytes.size(); at += kReadChunk) {
      const std::string_view piece = bytes.substr(at, kReadChunk);
      Send(5, DataPayload(piece));
      RecordData("out", piece);
    }
  }

 private:
  bool ReadBlocked() const override {
    if (!authorized_) return false;
    switch (Device().mode) {
      case DeviceMode::Echo: return Backlog() > kHighWater;
      case DeviceMode::Tcp: return server_.DevicesBacklogged(tunnelKey_);
      case DeviceMode::None: return false;
    }
    return false;
  }

  void OnDrained() override {
    if (authorized_) server_.ResumeTunnel(tunnelKey_);
    MaybeRead();
  }

  void OnClosed() override {
    server_.Forget(id_, authorized_ ? tunnelKey_ : ByteString(), this);
  }

  const DevicePlan& Device() const { return tunnel_->device; }

  // Hex of every byte is costly at full speed: only when someone records.
  void RecordData(const char* dir, std::string_view bytes) {
    if (!server_.Recording()) return;
    Record line = Line("data");
    line["dir"] = dir;
    line["hex"] = HexText(bytes);
    server_.Emit(line);
  }

  void Send(uint8_t type, const ByteString& payload) { Queue(EncodeRelayMessage(type, payload, key_)); }

  void SendHello() {
    const ByteString challenge = plan_.challenge.value_or(RandomBytes(8));
    const ByteString sessionKey = plan_.sessionKey.value_or(RandomBytes(16));
    Send(0, HelloPayload(challenge, sessionKey));
    challenge_ = challenge;
    key_ = sessionKey;  // everything after the hello, both ways
    helloSent_ = true;
    Record line = Line("hello");
    line["challenge"] = HexText(challenge);
    server_.Emit(line);
    RunActions(plan_.afterHello);
  }

  void OnBytes(std::string_view bytes) override {
    input_.append(bytes);
    size_t consumed = 0;
    while (!Closed()) {
      const std::string_view rest = std::string_view(input_).substr(consumed);
      size_t length = 0;
      const ScanResult scan = ScanRelayMessage(rest, length);
      if (scan == ScanResult::Oversize) return BadInput("message longer than 65535 bytes");
      if (scan == ScanResult::Incomplete) {
        if (rest.size() > kMaxPendingRaw) return BadInput("unfinished message too long");
        break;
      }
      uint8_t type = 0;
      ByteString payload;
      try {
        DecodeRelayMessage(rest.substr(0, length), key_, type, payload);
      } catch (const std::exception& e) {
        return BadInput(std::string("undecipherable message: ") + e.what());
      }
      consumed += length;
      Handle(type, payload);
    }
    if (!Closed()) input_.erase(0, consumed);
  }

  void BadInput(const std::string& reason) {
    Record line = Line("bad_input");
    line["reason"] = reason;
    server_.Emit(line);
    Close(reason, "service");
  }

  void Ignored(uint8_t type, const ByteString& payload, const char* reason) {
    Record line = Line("ignored");
    line["type"] = type;
    line["reason"] = reason;
    line["hex"] = HexText(payload);
    server_.Emit(line);
  }

  void Handle(uint8_t type, const ByteString& payload) {
    switch (type) {
      case 0:
        if (!helloSent_) return Ignored(type, payload, "before the hello");
        if (answered_) return Ignored(type, payload, "authorization already requested");
        return Authorize(payload);
      case 2: {
        Record line = Line("keepalive");
        line["dir"] = "in";
        server_.Emit(line);
        return;
      }
      case 5:
        if (payload.size() < 2 || payload[0] != '\x05') return Ignored(type, payload, "not data or settings");
        if (!authorized_) return Ignored(type, payload, "before authorization");
        if (payload[1] == '\x01') return FromClient(std::string_view(payload).substr(2));
        if (payload[1] == '\x02') return Settings(payload.substr(2));
        return Ignored(type, payload, "unknown kind");
      default:
        return Ignored(type, payload, "unused type");
    }
  }

  void Authorize(const ByteString& payload) {
    const auto request = ParseAuthorizationRequest(payload);
    if (!request) return BadInput("malformed authorization request");
    answered_ = true;
    tunnelKey_ = request->tunnelKey;
    tunnel_ = &server_.Options().scenario.ForKey(tunnelKey_);
    const size_t attempt = server_.NextAttempt(tunnelKey_);
    const TunnelPlan& plan = tunnel_->ForAttempt(attempt);
    const uint16_t expected = ModbusCrc16(reinterpret_cast<const uint8_t*>(challenge_.data()), challenge_.size());
    const bool crcOk = request->crc == expected;
    const Verdict verdict = crcOk || plan.verdict == Verdict::Silent ? plan.verdict : Verdict::Refuse;

    // The tunnel key is what the tests check: this test service records it as sent.
    Record line = Line("auth");
    line["tunnel_key"] = tunnelKey_;
    line["key_length"] = tunnelKey_.size();
    line["key_length_byte"] = request->keyLengthByte;
    line["known_key"] = &server_.Options().scenario.ForKey(tunnelKey_) != &server_.Options().scenario.unknownKey;
    line["attempt"] = attempt;
    line["crc"] = request->crc;
    line["crc_ok"] = crcOk;
    line["version"] = request->version;
    line["verdict"] = VerdictName(verdict);
    server_.Emit(line);

    std::vector<Step> steps = ToSteps(plan.beforeReply);
    if (verdict != Verdict::Silent)
      steps.push_back({plan.replyDelayMs, [this, &plan, verdict] { Reply(plan, verdict); }});
    RunSteps(std::move(steps));
  }

  void Reply(const TunnelPlan& plan, Verdict verdict) {
    ByteString reply;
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
    Send(0, reply);
    Record line = Line("reply");
    line["verdict"] = VerdictName(verdict);
    line["hex"] = HexText(reply);
    server_.Emit(line);
    if (verdict != Verdict::Accept) return;

    authorized_ = true;
    server_.JoinTunnel(tunnelKey_, std::static_pointer_cast<ClientConn>(shared_from_this()));
    if (plan.keepaliveMs > 0) KeepAliveEvery(plan.keepaliveMs);
    if (plan.closeAfterMs > 0) After(plan.closeAfterMs, [this] { CloseAfterFlush("close_after_ms"); });
    RunActions(plan.afterAuth);
  }

  void KeepAliveEvery(uint32_t ms) {
    After(ms, [this, ms] {
      SendKeepalive();
      KeepAliveEvery(ms);
    });
  }

  void SendKeepalive() {
    Send(2, ByteString());
    Record line = Line("keepalive");
    line["dir"] = "out";
    server_.Emit(line);
  }

  void FromClient(std::string_view bytes) {
    RecordData("in", bytes);
    if (bytes.empty()) return;
    switch (Device().mode) {
      case DeviceMode::Echo: return SendData(bytes);
      case DeviceMode::Tcp: return server_.ToDevices(tunnelKey_, bytes);
      case DeviceMode::None: return;
    }
  }

  void Settings(const ByteString& text) {
    Record line = Line("settings");
    line["text"] = text;
    server_.Emit(line);
  }

  std::vector<Step> ToSteps(const std::vector<Action>& actions) {
    std::vector<Step> steps;
    for (const Action& action : actions) steps.push_back({action.atMs, [this, &action] { Perform(action); }});
    return steps;
  }
  void RunActions(const std::vector<Action>& actions) { RunSteps(ToSteps(actions)); }

  void Perform(const Action& action) {
    switch (action.kind) {
      case Action::Kind::Data:
        return SendData(action.bytes);
      case Action::Kind::Keepalive:
        return SendKeepalive();
      case Action::Kind::Close:
        return CloseAfterFlush("scenario close");
      case Action::Kind::Datasource: {
        const DatasourceStatus& status = action.datasource;
        Send(5, DatasourceStatusPayload(status));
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

  const ConnectionPlan& plan_;
  ByteString key_;
  ByteString challenge_;
  ByteString input_;
  bool helloSent_ = false, answered_ = false, authorized_ = false;
  ByteString tunnelKey_;
  const TunnelScenario* tunnel_ = nullptr;
};

// --- A simulated device on a tunnel's device port ------------------------------------------------

class DeviceConn : public Endpoint {
 public:
  DeviceConn(ServerCore& server, tcp::socket socket, uint64_t id, ByteString tunnelKey)
      : Endpoint(server, std::move(socket), id, "device"), tunnelKey_(std::move(tunnelKey)) {}

  void Begin(const std::string& peer) {
    Record line = Line("device_connect");
    line["tunnel_key"] = tunnelKey_;
    line["peer"] = peer;
    server_.Emit(line);
    MaybeRead();
  }

  void SendRaw(std::string_view bytes) {
    Queue(ByteString(bytes));
    if (server_.Recording()) Note("out", bytes);
  }

 private:
  bool ReadBlocked() const override { return server_.ClientsBacklogged(tunnelKey_); }
  void OnDrained() override {
    server_.ResumeTunnel(tunnelKey_);
    MaybeRead();
  }
  void OnBytes(std::string_view bytes) override {
    if (server_.Recording()) Note("in", bytes);
    server_.ToClients(tunnelKey_, bytes);
  }
  void OnClosed() override {
    server_.Forget(id_ | kDeviceBit, tunnelKey_, this);
  }
  void Note(const char* dir, std::string_view bytes) {
    Record line = Line("device_data");
    line["dir"] = dir;
    line["hex"] = HexText(bytes);
    server_.Emit(line);
  }

 public:
  static constexpr uint64_t kDeviceBit = uint64_t{1} << 63;  // keeps device ids apart from client ids in live_

 private:
  ByteString tunnelKey_;
};

// --- The server ----------------------------------------------------------------------------------

ServerCore::ServerCore(ServerOptions options)
    : options_(std::move(options)), acceptor_(io), acceptRetry_(io), signals_(io) {
  if (options_.initialKey.size() != 16) throw std::invalid_argument("the initial key must be 16 bytes");
  tcp::resolver resolver(io);
  const auto found = resolver.resolve(options_.host, std::to_string(options_.port), tcp::resolver::passive);
  if (found.empty()) throw std::runtime_error("cannot resolve " + options_.host);
  const tcp::endpoint where = found.begin()->endpoint();

  auto listen = [](tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
    acceptor.open(endpoint.protocol());
#if !defined(_WIN32)
    // Lets a restarted service take its port back at once; on Windows the option would share the port.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
#endif
    acceptor.bind(endpoint);
    acceptor.listen();
  };
  listen(acceptor_, where);
  port_ = acceptor_.local_endpoint().port();
  address_ = EndpointText(acceptor_.local_endpoint());
  Record start = Event("listen");
  start["address"] = address_;
  start["port"] = port_;
  start["note"] = "test service: tunnel keys are recorded in clear";
  Emit(start);

  for (const auto& [key, tunnel] : options_.scenario.tunnels) {
    if (tunnel.device.mode != DeviceMode::Tcp) continue;
    auto acceptor = std::make_unique<tcp::acceptor>(io);
    listen(*acceptor, tcp::endpoint(where.address(), tunnel.device.port));
    const uint16_t port = acceptor->local_endpoint().port();
    devicePorts_.emplace_back(key, port);
    tunnels_[key].deviceAcceptor = std::move(acceptor);
    Record line = Event("device_listen");
    line["tunnel_key"] = key;
    line["address"] = EndpointText(tunnels_[key].deviceAcceptor->local_endpoint());
    line["port"] = port;
    Emit(line);
  }
}

Record ServerCore::Event(const char* name) const {
  Record line;
  line["t_ms"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count();
  line["event"] = name;
  return line;
}

void ServerCore::AcceptClients() {
  acceptor_.async_accept([this](asio::error_code ec, tcp::socket socket) {
    if (stopped_) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly rather than spin.
      Record line = Event("accept_error");
      line["reason"] = ec.message();
      Emit(line);
      acceptRetry_.expires_after(std::chrono::milliseconds(100));
      acceptRetry_.async_wait([this](asio::error_code waitError) {
        if (!waitError && !stopped_) AcceptClients();
      });
      return;
    }
    const uint64_t id = ++nextClient_;
    asio::error_code peerError;
    const auto peerEndpoint = socket.remote_endpoint(peerError);
    const std::string peer = peerError ? "?" : EndpointText(peerEndpoint);
    if (liveClients_ >= kMaxClients) {
      Record line = Event("rejected");
      line["conn"] = id;
      line["peer"] = peer;
      line["reason"] = "too many connections";
      Emit(line);
      asio::error_code ignored;
      socket.close(ignored);
    } else {
      auto client = std::make_shared<ClientConn>(*this, std::move(socket), id);
      live_[id] = client;
      ++liveClients_;
      client->Begin(peer);
    }
    AcceptClients();
  });
}

void ServerCore::AcceptDevices(const ByteString& tunnelKey) {
  tcp::acceptor& acceptor = *tunnels_[tunnelKey].deviceAcceptor;
  acceptor.async_accept([this, tunnelKey](asio::error_code ec, tcp::socket socket) {
    if (stopped_ || ec == asio::error::operation_aborted) return;
    if (!ec) {
      const uint64_t id = ++nextDevice_;
      asio::error_code peerError;
      const auto peerEndpoint = socket.remote_endpoint(peerError);
      auto device = std::make_shared<DeviceConn>(*this, std::move(socket), id, tunnelKey);
      live_[id | DeviceConn::kDeviceBit] = device;
      tunnels_[tunnelKey].devices.push_back(device);
      device->Begin(peerError ? "?" : EndpointText(peerEndpoint));
    }
    AcceptDevices(tunnelKey);
  });
}

void ServerCore::JoinTunnel(const ByteString& tunnelKey, const std::shared_ptr<ClientConn>& client) {
  tunnels_[tunnelKey].clients.push_back(client);
}

void ServerCore::Forget(uint64_t id, const ByteString& tunnelKey, const void* endpoint) {
  if (const auto found = tunnels_.find(tunnelKey); found != tunnels_.end()) {
    auto same = [endpoint](const auto& weak) {
      const auto strong = weak.lock();
      return !strong || strong.get() == endpoint;
    };
    std::erase_if(found->second.clients, same);
    std::erase_if(found->second.devices, same);
  }
  if ((id & DeviceConn::kDeviceBit) == 0) --liveClients_;
  live_.erase(id);
}

void ServerCore::ToDevices(const ByteString& tunnelKey, std::string_view bytes) {
  const auto found = tunnels_.find(tunnelKey);
  if (found == tunnels_.end()) return;
  for (const auto& weak : found->second.devices)
    if (auto device = weak.lock()) device->SendRaw(bytes);
}

void ServerCore::ToClients(const ByteString& tunnelKey, std::string_view bytes) {
  const auto found = tunnels_.find(tunnelKey);
  if (found == tunnels_.end()) return;
  for (const auto& weak : found->second.clients)
    if (auto client = weak.lock()) client->SendData(bytes);
}

namespace {
template <typename Peer>
bool AnyBacklogged(const std::vector<std::weak_ptr<Peer>>& peers) {
  return std::any_of(peers.begin(), peers.end(), [](const auto& weak) {
    const auto peer = weak.lock();
    return peer && peer->Backlog() > kHighWater;
  });
}
}  // namespace

bool ServerCore::DevicesBacklogged(const ByteString& tunnelKey) const {
  const auto found = tunnels_.find(tunnelKey);
  return found != tunnels_.end() && AnyBacklogged(found->second.devices);
}

bool ServerCore::ClientsBacklogged(const ByteString& tunnelKey) const {
  const auto found = tunnels_.find(tunnelKey);
  return found != tunnels_.end() && AnyBacklogged(found->second.clients);
}

void ServerCore::ResumeTunnel(const ByteString& tunnelKey) {
  const auto found = tunnels_.find(tunnelKey);
  if (found == tunnels_.end()) return;
  // Copies: a resumed read may complete synchronously only through the io_context, but stay safe.
  const auto clients = found->second.clients;
  const auto devices = found->second.devices;
  for (const auto& weak : clients)
    if (auto client = weak.lock()) client->MaybeRead();
  for (const auto& weak : devices)
    if (auto device = weak.lock()) device->MaybeRead();
}

void ServerCore::Shutdown() {
  if (stopped_) return;
  stopped_ = true;
  asio::error_code ignored;
  acceptor_.close(ignored);
  acceptRetry_.cancel();
  signals_.cancel(ignored);
  for (auto& [key, tunnel] : tunnels_)
    if (tunnel.deviceAcceptor) tunnel.deviceAcceptor->close(ignored);
  const auto live = live_;
  for (const auto& [id, endpoint] : live) endpoint->Close("service stopped", "service");
  Emit(Event("stop"));
}

void ServerCore::Run(bool stopOnSignals) {
  if (stopOnSignals) {
    signals_.add(SIGINT);
    signals_.add(SIGTERM);
    signals_.async_wait([this](asio::error_code ec, int) {
      if (!ec) Shutdown();
    });
  }
  AcceptClients();
  for (auto& [key, tunnel] : tunnels_)
    if (tunnel.deviceAcceptor) AcceptDevices(key);
  io.run();
}

void ServerCore::Start() {
  std::lock_guard lock(threadMutex_);
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { Run(false); });
}

void ServerCore::Stop() {
  asio::post(io, [this] { Shutdown(); });
  std::lock_guard lock(threadMutex_);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// --- The face ------------------------------------------------------------------------------------

RelaySimServer::RelaySimServer(ServerOptions options) : impl_(std::make_unique<ServerCore>(std::move(options))) {}
RelaySimServer::~RelaySimServer() {
  impl_->Stop();
}
uint16_t RelaySimServer::Port() const { return impl_->Port(); }
std::string RelaySimServer::Address() const { return impl_->Address(); }
std::optional<uint16_t> RelaySimServer::DevicePort(const ByteString& tunnelKey) const {
  for (const auto& [key, port] : impl_->DevicePorts())
    if (key == tunnelKey) return port;
  return std::nullopt;
}
std::vector<std::pair<ByteString, uint16_t>> RelaySimServer::DevicePorts() const { return impl_->DevicePorts(); }
void RelaySimServer::Run(bool stopOnSignals) { impl_->Run(stopOnSignals); }
void RelaySimServer::Start() { impl_->Start(); }
void RelaySimServer::Stop() { impl_->Stop(); }

}  // namespace orv::relaysim
