#pragma once
// The reference relay service: a TCP server that speaks the relay protocol from the service's side
// (hello, session key, authorization, redirect, tunnel description, keep-alives, datasource status,
// data to and from a remote device) as a scenario tells it. All connections are served by one
// thread; a connection that misbehaves is closed on its own.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "relay_sim_record.h"
#include "relay_sim_scenario.h"

namespace orv::relaysim {

class ServerCore;

struct ServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;      // 0 picks a free port
  ByteString initialKey;  // 16 bytes: enciphers every hello
  Scenario scenario;
  Recorder* recorder = nullptr;  // optional; must outlive the server
  bool recordDataHex = true;     // data records carry the bytes in hex; otherwise only their count
};

class RelaySimServer {
 public:
  // Binds the listening port and every device port; throws when one cannot be bound.
  explicit RelaySimServer(ServerOptions options);
  ~RelaySimServer();  // stops and waits for Start's thread
  RelaySimServer(const RelaySimServer&) = delete;
  RelaySimServer& operator=(const RelaySimServer&) = delete;

  uint16_t Port() const;
  std::string Address() const;  // "host:port" as bound ("[::1]:port" for IPv6)
  // Port of the simulated device of a tunnel key whose device mode is tcp.
  std::optional<uint16_t> DevicePort(const ByteString& tunnelKey) const;
  std::vector<std::pair<ByteString, uint16_t>> DevicePorts() const;

  // Serves on the calling thread until Stop (or, with stopOnSignals, SIGINT/SIGTERM).
  void Run(bool stopOnSignals = false);
  // Serves on a thread of its own.
  void Start();
  // Closes every connection and ends serving; any thread; waits for Start's thread.
  void Stop();

 private:
  std::unique_ptr<ServerCore> impl_;
};

}  // namespace orv::relaysim
