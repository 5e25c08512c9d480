#pragma once
// A simulated device on a tunnel's device port: its bytes go to the tunnel's relay clients as data,
// and theirs come to it raw.
#include <cstdint>
#include <string>
#include <string_view>

#include "relay_sim_endpoint.h"

namespace orv::relaysim {

class DeviceConn : public Endpoint {
 public:
  DeviceConn(ServerCore& server, asio::ip::tcp::socket socket, uint64_t id, ByteString tunnelKey);

  void Begin(const std::string& peer);
  void SendRaw(std::string_view bytes);

 private:
  bool ReadBlocked() const override;
  void OnDrained() override;
  void OnBytes(std::string_view bytes) override;
  void OnClosed() override;
  void Note(const char* dir, std::string_view bytes);

 public:
  static constexpr uint64_t kDeviceBit = uint64_t{1} << 63;  // keeps device ids apart from client ids in live_

 private:
  ByteString tunnelKey_;
};

}  // namespace orv::relaysim
