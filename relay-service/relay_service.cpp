/*
 * Runs the relay's single-threaded event loop: two TCP listeners, one for desktops and one for
 * devices, a registry poll and an optional signal handler, all on `io`. Each accepted socket
 * becomes a ClientSession or DeviceSession, is counted against its limit and is kept in live_
 * under a number shared by both kinds. LiveTunnel objects are made on demand by Tunnel, refreshed
 * or closed by the registry poll when the data version changes, and dropped by Release once idle.
 * Shutdown closes the listeners, cancels the timers and the signal wait, closes every live peer
 * and empties tunnels_, after which io.run can return. Start and Stop wrap Run in a thread of its
 * own, and Stop hands Shutdown to the service thread through io.
 */
#include "relay-service/relay_service.h"

#include <csignal>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "relay-service/client_session.h"
#include "relay-service/device_session.h"
#include "relay-service/live_tunnel.h"

namespace orv::relayd {
namespace {

using asio::ip::tcp;

// A peer's address as the service names it: v4-mapped IPv6 addresses (a listener on [::]) as IPv4.
asio::ip::address PlainAddress(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address;
}

std::string EndpointText(const tcp::endpoint& endpoint) {
  const auto address = PlainAddress(endpoint.address());
  const std::string text = address.to_string();
  return (address.is_v6() ? "[" + text + "]" : text) + ":" + std::to_string(endpoint.port());
}

void Listen(asio::io_context& io, tcp::acceptor& acceptor, const ListenAddress& where) {
  tcp::resolver resolver(io);
  // Passive resolution lets an empty or wildcard host mean every local address; only the first
  // result is bound.
  const auto found = resolver.resolve(where.host, std::to_string(where.port), tcp::resolver::passive);
  if (found.empty()) throw std::runtime_error("cannot resolve " + where.host);
  const tcp::endpoint endpoint = found.begin()->endpoint();
  acceptor.open(endpoint.protocol());
  // Lets a restarted service take its port back at once.
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
}

RelayOptions WithLimits(RelayOptions options) {
  // The config's limits override whatever limits the caller passed, as the header of RelayOptions
  // promises.
  options.limits.maxClients = options.config.maxClients;
  options.limits.maxDevices = options.config.maxDevices;
  if (!options.log) options.log = [](const std::string& line) { std::cerr << "orvalis-relay: " << line << std::endl; };
  return options;
}

}  // namespace

// Members are built in declaration order, so readBuffer_, registry_ and limiter_ can read
// options_, which is already filled in.
RelayService::RelayService(RelayOptions options)
    : options_(WithLimits(std::move(options))),
      readBuffer_(options_.limits.readChunk),
      registry_(options_.config.registry, options_.config.HashSecretPath(), TunnelRegistry::OpenMode::CreateIfMissing,
                1000),
      limiter_(options_.limits.authFailuresPerWindow, std::chrono::milliseconds(options_.timings.authFailureWindowMs),
               options_.limits.authFailureAddresses),
      clientAcceptor_(io),
      deviceAcceptor_(io),
      clientRetry_(io),
      deviceRetry_(io),
      poll_(io),
      signals_(io) {
  // This check runs after the registry has been opened, because registry_ is built in the
  // initializer list first.
  if (options_.config.initialKey.size() != 16) throw std::invalid_argument("the initial key must be 16 bytes");
  Listen(io, clientAcceptor_, options_.config.clientListen);
  Listen(io, deviceAcceptor_, options_.config.deviceListen);
  // The bound ports are read back, so a configured port of 0 reports the port the system picked.
  clientPort_ = clientAcceptor_.local_endpoint().port();
  devicePort_ = deviceAcceptor_.local_endpoint().port();
  // The version at start is the baseline the registry poll compares against.
  dataVersion_ = registry_.DataVersion();
  Log("desktops on " + EndpointText(clientAcceptor_.local_endpoint()) + ", devices on " +
      EndpointText(deviceAcceptor_.local_endpoint()) + ", registry " + registry_.Path());
}

RelayService::~RelayService() { Stop(); }

void RelayService::Log(const std::string& line) const { options_.log(line); }

void RelayService::AuthorizationFailed(const std::string& host) {
  limiter_.Failed(host, std::chrono::steady_clock::now());
}

LiveTunnel& RelayService::Tunnel(const TunnelRecord& record) {
  // operator[] inserts an empty pointer for a new id, which is then filled; later calls with the
  // same id get the same tunnel.
  auto& tunnel = tunnels_[record.id];
  if (!tunnel) tunnel = std::make_unique<LiveTunnel>(*this, record);
  return *tunnel;
}

LiveTunnel* RelayService::FindTunnel(int64_t id) {
  const auto found = tunnels_.find(id);
  return found == tunnels_.end() ? nullptr : found->second.get();
}

void RelayService::Release(int64_t id) {
  // Later: the caller may still be inside the tunnel's own code.
  asio::post(io, [this, id] {
    const auto found = tunnels_.find(id);
    if (found != tunnels_.end() && found->second->Idle()) tunnels_.erase(found);
  });
}

void RelayService::Forget(uint64_t peer, bool client) {
  // Erasing a number that is already gone changes nothing, so a second Forget for one peer cannot
  // lower the counter twice.
  if (live_.erase(peer) == 0) return;
  --(client ? liveClients_ : liveDevices_);
}

bool RelayService::LogRejection(std::chrono::steady_clock::time_point& last) const {
  // A flood of connections would otherwise flood the journal too.
  const auto now = std::chrono::steady_clock::now();
  // At most one line per 10 seconds for each `last`; each listener keeps its own time point.
  if (now - last < std::chrono::seconds(10)) return false;
  last = now;
  return true;
}

void RelayService::AcceptClients() {
  clientAcceptor_.async_accept([this](asio::error_code ec, tcp::socket socket) {
    // Closing the acceptor in Shutdown ends the pending accept with operation_aborted, which ends
    // this chain of accepts.
    if (stopped_ || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly rather than spin.
      if (LogRejection(lastClientRejection_)) Log("cannot take a desktop connection: " + ec.message());
      clientRetry_.expires_after(std::chrono::milliseconds(100));
      clientRetry_.async_wait([this](asio::error_code waitError) {
        if (!waitError && !stopped_) AcceptClients();
      });
      return;
    }
    asio::error_code peerError;
    const auto peer = socket.remote_endpoint(peerError);
    // Every peer whose address cannot be read shares the host "?", and so one entry in the
    // limiter.
    const std::string host = peerError ? "?" : PlainAddress(peer.address()).to_string();
    asio::error_code ignored;
    // The connection limit is checked before the failure limiter, and a refused socket is closed
    // without a session ever being made.
    if (liveClients_ >= options_.limits.maxClients) {
      if (LogRejection(lastClientRejection_)) Log("too many desktop connections: new ones are closed at once");
      socket.close(ignored);
    } else if (limiter_.Blocked(host, std::chrono::steady_clock::now())) {
      socket.close(ignored);  // failed too often this minute; each failure was logged
    } else {
      socket.set_option(tcp::no_delay(true), ignored);
      socket.set_option(asio::socket_base::keep_alive(true), ignored);
      // Numbers start at 1 and are shared by desktops and devices, so each key in live_ is unique.
      const uint64_t number = ++nextPeer_;
      auto client =
          std::make_shared<ClientSession>(*this, std::move(socket), peerError ? "?" : EndpointText(peer), host, number);
      // The session is registered and counted before Begin, so anything Begin triggers already
      // finds it in live_.
      live_[number] = client;
      ++liveClients_;
      client->Begin();
    }
    // The next accept is armed after every connection, whether it was served or closed.
    AcceptClients();
  });
}

void RelayService::AcceptDevices() {
  deviceAcceptor_.async_accept([this](asio::error_code ec, tcp::socket socket) {
    if (stopped_ || ec == asio::error::operation_aborted) return;
    if (ec) {
      if (LogRejection(lastDeviceRejection_)) Log("cannot take a device connection: " + ec.message());
      deviceRetry_.expires_after(std::chrono::milliseconds(100));
      deviceRetry_.async_wait([this](asio::error_code waitError) {
        if (!waitError && !stopped_) AcceptDevices();
      });
      return;
    }
    asio::error_code peerError, ignored;
    const auto peer = socket.remote_endpoint(peerError);
    // Devices are limited only by count; the authorization failure limiter is not consulted here.
    if (liveDevices_ >= options_.limits.maxDevices) {
      if (LogRejection(lastDeviceRejection_)) Log("too many device connections: new ones are closed at once");
      socket.close(ignored);
    } else {
      socket.set_option(tcp::no_delay(true), ignored);
      socket.set_option(asio::socket_base::keep_alive(true), ignored);
      const uint64_t number = ++nextPeer_;
      auto device =
          std::make_shared<DeviceSession>(*this, std::move(socket), peerError ? "?" : EndpointText(peer), number);
      live_[number] = device;
      ++liveDevices_;
      device->Begin();
    }
    AcceptDevices();
  });
}

void RelayService::PollRegistry() {
  poll_.expires_after(std::chrono::milliseconds(options_.timings.registryPollMs));
  poll_.async_wait([this](asio::error_code ec) {
    if (ec || stopped_) return;
    try {
      const int64_t version = registry_.DataVersion();
      if (version != dataVersion_) {
        dataVersion_ = version;
        std::vector<int64_t> ids;
        // The ids are copied first and each tunnel looked up again, so the walk does not rely on
        // tunnels_ staying as it was while tunnels are closed or updated.
        for (const auto& [id, tunnel] : tunnels_) ids.push_back(id);
        for (const int64_t id : ids) {
          LiveTunnel* tunnel = FindTunnel(id);
          if (!tunnel) continue;
          const auto record = registry_.FindById(id);
          if (!record) {
            Log("tunnel \"" + tunnel->Record().name + "\" was removed: its connections are closed");
            tunnel->CloseAll("the tunnel was removed");
          } else {
            tunnel->Update(*record);
          }
        }
      }
    } catch (const RegistryError& e) {
      Log(std::string("the registry could not be read: ") + e.what());  // tried again at the next poll
    }
    // The poll re-arms itself after every run, including one where the registry could not be read.
    PollRegistry();
  });
}

void RelayService::Shutdown() {
  // Calling Shutdown again, from Stop, the destructor or a signal, does nothing.
  if (stopped_) return;
  stopped_ = true;
  asio::error_code ignored;
  clientAcceptor_.close(ignored);
  deviceAcceptor_.close(ignored);
  clientRetry_.cancel();
  deviceRetry_.cancel();
  poll_.cancel();
  signals_.cancel(ignored);
  // A copy of live_ is walked, since closing a peer may change live_ through its close handling.
  const auto live = live_;
  for (const auto& [number, peer] : live) peer->Close("the service stops");
  tunnels_.clear();
  Log("stopped");
}

void RelayService::Run(bool stopOnSignals) {
  if (stopOnSignals) {
    signals_.add(SIGINT);
    signals_.add(SIGTERM);
    signals_.async_wait([this](asio::error_code ec, int) {
      if (!ec) Shutdown();
    });
  }
  AcceptClients();
  AcceptDevices();
  PollRegistry();
  // Blocks until no work remains, which after Shutdown happens once the cancelled handlers have
  // run.
  io.run();
}

void RelayService::Start() {
  std::lock_guard lock(threadMutex_);
  // A second Start while the thread exists does nothing.
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { Run(false); });
}

void RelayService::Stop() {
  // Shutdown runs on the service thread through io, and the join is skipped when Stop is called
  // from that thread itself, which could not wait for itself.
  asio::post(io, [this] { Shutdown(); });
  std::lock_guard lock(threadMutex_);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace orv::relayd
