#pragma once
// The relay service behind RelaySimServer: the listening ports, the tunnels that join relay clients
// to devices, and every open connection. Runs on one thread (the service thread).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "relay_sim_record.h"
#include "relay_sim_server.h"

namespace orv::relaysim {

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
  // The tunnel's bytes of a data record: in hex, or (when only the counts are recorded) how many.
  void AddDataBytes(Record& line, std::string_view bytes) const;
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
    std::unique_ptr<asio::ip::tcp::acceptor> deviceAcceptor;
  };

  void AcceptClients();
  void AcceptDevices(const ByteString& tunnelKey);
  void Shutdown();

  ServerOptions options_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  asio::ip::tcp::acceptor acceptor_;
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

}  // namespace orv::relaysim
