#pragma once
// orvalis-relay's service: the desktop and device listeners, the tunnel registry, and the tunnels in
// use. All connections are served by one thread; admin changes to the registry reach live tunnels
// within a second.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <asio.hpp>

#include "relay-service/auth_limiter.h"
#include "relay-service/relay_config.h"
#include "relay-service/relay_timings.h"
#include "relay-service/tunnel_registry.h"

namespace orv::relayd {

class ClientSession;
class DeviceSession;
class LiveTunnel;
class RelayPeer;

struct RelayOptions {
  RelayConfig config;
  RelayTimings timings;
  RelayLimits limits;  // maxClients and maxDevices are taken from the config
  // Where log lines go (one event each, no line end); default: standard error.
  std::function<void(const std::string&)> log;
};

class RelayService {
 public:
  // Opens (or makes) the registry and binds both listeners. Throws RegistryError, or std::system_error
  // when a listener cannot be bound.
  explicit RelayService(RelayOptions options);
  ~RelayService();

  uint16_t ClientPort() const { return clientPort_; }
  uint16_t DevicePort() const { return devicePort_; }

  // Serves on the calling thread until Stop (or SIGINT/SIGTERM when asked).
  void Run(bool stopOnSignals);
  // Serves on a thread of its own; Stop (also the destructor) ends it.
  void Start();
  void Stop();

  // --- for the connections (service thread) ---
  const RelayTimings& Timings() const { return options_.timings; }
  const RelayLimits& Limits() const { return options_.limits; }
  const RelayConfig& Config() const { return options_.config; }
  void Log(const std::string& line) const;
  TunnelRegistry& Registry() { return registry_; }
  void AuthorizationFailed(const std::string& host);
  // The tunnel of `record`, made live when nobody used it yet.
  LiveTunnel& Tunnel(const TunnelRecord& record);
  // nullptr when nobody uses the tunnel.
  LiveTunnel* FindTunnel(int64_t id);
  // Forgets the tunnel once nobody uses it.
  void Release(int64_t id);
  void Forget(uint64_t peer, bool client);
  // The one buffer every connection reads into (service thread only).
  std::vector<char>& ReadBuffer() { return readBuffer_; }

  asio::io_context io;

 private:
  void AcceptClients();
  void AcceptDevices();
  void PollRegistry();
  void Shutdown();
  bool LogRejection(std::chrono::steady_clock::time_point& last) const;

  RelayOptions options_;
  std::vector<char> readBuffer_;
  TunnelRegistry registry_;
  AuthLimiter limiter_;
  asio::ip::tcp::acceptor clientAcceptor_, deviceAcceptor_;
  asio::steady_timer clientRetry_, deviceRetry_, poll_;
  asio::signal_set signals_;
  uint16_t clientPort_ = 0, devicePort_ = 0;
  std::unordered_map<int64_t, std::unique_ptr<LiveTunnel>> tunnels_;
  std::unordered_map<uint64_t, std::shared_ptr<RelayPeer>> live_;  // every open connection, to close at stop
  size_t liveClients_ = 0, liveDevices_ = 0;
  uint64_t nextPeer_ = 0;
  int64_t dataVersion_ = 0;
  std::chrono::steady_clock::time_point lastClientRejection_{}, lastDeviceRejection_{};
  bool stopped_ = false;

  std::mutex threadMutex_;
  std::thread thread_;
};

}  // namespace orv::relayd
