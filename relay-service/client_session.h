#pragma once
// A desktop program's connection: the hello under the initial key, the authorization checked against the
// registry, then data, line settings and keep-alives; the tunnel it joins decides what reaches it.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/connection.h"
#include "relay-service/relay_peer.h"
#include "relay-service/relay_wire.h"

namespace orv::relayd {

class ClientSession : public RelayPeer {
 public:
  ClientSession(RelayService& service, asio::ip::tcp::socket socket, std::string address, std::string host,
                uint64_t number);

  void Begin();

  // The peer's IP address alone: what tells two desktops apart.
  const std::string& Host() const { return host_; }
  uint64_t Number() const { return number_; }
  int64_t TunnelId() const { return tunnelId_; }

  void SendData(std::string_view bytes);
  void SendStatus(const DatasourceStatus& status);
  // Logs with this connection's name in front.
  void Log(const std::string& text) const;

 private:
  bool ReadBlocked() const override;
  void OnBytes(std::string_view bytes) override;
  void OnDrained() override;
  void OnClosed(const std::string& reason) override;

  void Send(uint8_t type, const ByteString& payload);
  void BadInput(const std::string& reason);
  void Handle(uint8_t type, const ByteString& payload);
  void Authorize(const ByteString& payload);
  void Refuse(const std::string& why);
  void KeepAliveLoop();

  const std::string host_;
  const uint64_t number_;
  ByteString key_;
  ByteString challenge_;
  ByteString input_;
  bool answered_ = false, authorized_ = false;
  int64_t tunnelId_ = 0;
  std::chrono::steady_clock::time_point lastHeard_ = std::chrono::steady_clock::now();
};

}  // namespace orv::relayd
