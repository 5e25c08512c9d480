/*
 * Runs the relay service on one asio io_context. The constructor binds the client port and one
 * device port per tcp-mode tunnel; Run queues the accept loops and drives io, and Start does the
 * same on a thread of its own. Accepted connections are kept in live_ under their ids and, as weak
 * pointers, in the tunnels_ entry of their key. ToDevices and ToClients fan data out along those
 * lists, the backlog checks and ResumeTunnel pace it, and Forget drops a connection that ends.
 * Shutdown, reached through Stop's post or a signal, closes the acceptors and every live
 * connection.
 */
#include "relay_sim_server_core.h"

#include <algorithm>
#include <csignal>
#include <stdexcept>

#include "core/trafficMonU.h"
#include "relay_sim_client_conn.h"
#include "relay_sim_device_conn.h"
#include "relay_sim_endpoint.h"

namespace orv::relaysim {
namespace {

using asio::ip::tcp;

// Most client connections open at once; the next one is accepted, recorded as rejected and closed.
// Device connections do not count against it.
constexpr size_t kMaxClients = 1024;

std::string EndpointText(const tcp::endpoint& endpoint) {
  const std::string address = endpoint.address().to_string();
  const std::string host = endpoint.address().is_v6() ? "[" + address + "]" : address;
  return host + ":" + std::to_string(endpoint.port());
}

}  // namespace

ServerCore::ServerCore(ServerOptions options)
    : options_(std::move(options)), acceptor_(io), acceptRetry_(io), signals_(io) {
  // Checked first, so a bad key fails before any port is bound.
  if (options_.initialKey.size() != 16) throw std::invalid_argument("the initial key must be 16 bytes");
  tcp::resolver resolver(io);
  // A passive resolve gives addresses fit for binding; only the first is used, and port 0 lets the
  // system choose, read back from local_endpoint below.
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

  // Each device acceptor binds on the client listener's address with the scenario's port; a bind
  // that fails throws out of the constructor.
  for (const auto& [key, tunnel] : options_.scenario.tunnels) {
    if (tunnel.device.mode != DeviceMode::Tcp) continue;
    auto acceptor = std::make_unique<tcp::acceptor>(io);
    listen(*acceptor, tcp::endpoint(where.address(), tunnel.device.port));
    const uint16_t port = acceptor->local_endpoint().port();
    devicePorts_.emplace_back(key, port);
    // Only tcp-mode keys get a tunnels_ entry here; other keys gain one later, through the
    // operator[] in JoinTunnel.
    tunnels_[key].deviceAcceptor = std::move(acceptor);
    Record line = Event("device_listen");
    line["tunnel_key"] = key;
    line["address"] = EndpointText(tunnels_[key].deviceAcceptor->local_endpoint());
    line["port"] = port;
    Emit(line);
  }
}

// t_ms counts from the core's construction on the steady clock, so the records of one run can be
// compared but carry no wall time.
Record ServerCore::Event(const char* name) const {
  Record line;
  line["t_ms"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count();
  line["event"] = name;
  return line;
}

void ServerCore::AddDataBytes(Record& line, std::string_view bytes) const {
  if (options_.recordDataHex)
    line["hex"] = HexText(bytes);
  else
    line["bytes"] = bytes.size();
}

void ServerCore::AcceptClients() {
  acceptor_.async_accept([this](asio::error_code ec, tcp::socket socket) {
    // After Shutdown the acceptor is closed; its pending accept completes here and must not start
    // another.
    if (stopped_) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly rather than spin.
      Record line = Event("accept_error");
      line["reason"] = ec.message();
      Emit(line);
      // Shutdown cancels this timer, which ends the wait with an error, so no new accept begins.
      acceptRetry_.expires_after(std::chrono::milliseconds(100));
      acceptRetry_.async_wait([this](asio::error_code waitError) {
        if (!waitError && !stopped_) AcceptClients();
      });
      return;
    }
    // Ids count up from 1 and are drawn for rejected connections too, so each rejected one still
    // has a conn number in its record.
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
      // live_ keeps the connection alive until Forget erases it; the client joins no tunnel here,
      // only later through JoinTunnel.
      auto client = std::make_shared<ClientConn>(*this, std::move(socket), id);
      live_[id] = client;
      ++liveClients_;
      client->Begin(peer);
    }
    // Rearmed after both an accepted and a rejected socket, so the next connection can be taken.
    AcceptClients();
  });
}

void ServerCore::AcceptDevices(const ByteString& tunnelKey) {
  tcp::acceptor& acceptor = *tunnels_[tunnelKey].deviceAcceptor;
  acceptor.async_accept([this, tunnelKey](asio::error_code ec, tcp::socket socket) {
    // operation_aborted comes from closing the acceptor; any other error rearms the accept at
    // once, without the delay the client loop uses.
    if (stopped_ || ec == asio::error::operation_aborted) return;
    if (!ec) {
      const uint64_t id = ++nextDevice_;
      asio::error_code peerError;
      const auto peerEndpoint = socket.remote_endpoint(peerError);
      auto device = std::make_shared<DeviceConn>(*this, std::move(socket), id, tunnelKey);
      // Device ids share live_ with client ids and are told apart by DeviceConn::kDeviceBit, so
      // client 1 and device 1 become different keys.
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

// Removes the connection from its tunnel by address and prunes entries whose connection has
// already expired; a raw pointer is compared because clients and devices are different types.
void ServerCore::Forget(uint64_t id, const ByteString& tunnelKey, const void* endpoint) {
  if (const auto found = tunnels_.find(tunnelKey); found != tunnels_.end()) {
    auto same = [endpoint](const auto& weak) {
      const auto strong = weak.lock();
      return !strong || strong.get() == endpoint;
    };
    std::erase_if(found->second.clients, same);
    std::erase_if(found->second.devices, same);
  }
  // Only client ids lack the device bit, so only they lower the count that kMaxClients is checked
  // against.
  if ((id & DeviceConn::kDeviceBit) == 0) --liveClients_;
  live_.erase(id);
}

// A key with no tunnel does nothing; expired entries are skipped here and removed by Forget.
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
// True when any peer still alive reports a Backlog above kHighWater; expired entries never count.
template <typename Peer>
bool AnyBacklogged(const std::vector<std::weak_ptr<Peer>>& peers) {
  return std::any_of(peers.begin(), peers.end(), [](const auto& weak) {
    const auto peer = weak.lock();
    return peer && peer->Backlog() > kHighWater;
  });
}
}  // namespace

// A key with no tunnel entry counts as not backlogged.
bool ServerCore::DevicesBacklogged(const ByteString& tunnelKey) const {
  const auto found = tunnels_.find(tunnelKey);
  return found != tunnels_.end() && AnyBacklogged(found->second.devices);
}

bool ServerCore::ClientsBacklogged(const ByteString& tunnelKey) const {
  const auto found = tunnels_.find(tunnelKey);
  return found != tunnels_.end() && AnyBacklogged(found->second.clients);
}

// Gives each live client and device of the tunnel a MaybeRead, so reads paused while a side was
// backlogged can start again.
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
  // Runs once: Stop's post and a signal may both arrive.
  if (stopped_) return;
  stopped_ = true;
  asio::error_code ignored;
  acceptor_.close(ignored);
  acceptRetry_.cancel();
  signals_.cancel(ignored);
  for (auto& [key, tunnel] : tunnels_)
    if (tunnel.deviceAcceptor) tunnel.deviceAcceptor->close(ignored);
  // A copy: live_ may change while connections close, and the copy keeps each one alive until the
  // loop ends.
  const auto live = live_;
  for (const auto& [id, endpoint] : live) endpoint->Close("service stopped", "service");
  // The stop event is written after every close, so it comes last among this stop's records.
  Emit(Event("stop"));
}

// SIGINT and SIGTERM are taken over only when asked. io.run returns once nothing is left pending,
// which after Shutdown ends the serving.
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

// While the first thread is joinable, a second Start does nothing; threadMutex_ keeps Start and
// Stop from racing over thread_.
void ServerCore::Start() {
  std::lock_guard lock(threadMutex_);
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { Run(false); });
}

void ServerCore::Stop() {
  // Posted so that Shutdown runs on the service thread, which alone touches the members. A Stop
  // called on the service thread itself skips the join, since it cannot wait for its own end.
  asio::post(io, [this] { Shutdown(); });
  std::lock_guard lock(threadMutex_);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace orv::relaysim
