#pragma once
// A device's connection: its first line names it; then raw bytes (a plain device) or frames (the
// device agent, which also takes the desktop's line settings and exchanges keep-alives).
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "relay-service/relay_peer.h"

namespace orv::relayd {

class DeviceSession : public RelayPeer {
 public:
  DeviceSession(RelayService& service, asio::ip::tcp::socket socket, std::string address, uint64_t number);

  void Begin();

  const std::string& Identity() const { return identity_; }
  bool Agent() const { return agent_; }
  int64_t TunnelId() const { return tunnelId_; }

  void SendData(std::string_view bytes);
  // The desktop's settings text; only an agent can apply it.
  void SendSettings(std::string_view text);
  void Log(const std::string& text) const;

 private:
  bool ReadBlocked() const override;
  void OnBytes(std::string_view bytes) override;
  void OnDrained() override;
  void OnClosed(const std::string& reason) override;

  void Identify();
  void Frames();
  void KeepAliveLoop();

  const uint64_t number_;
  std::string input_;
  std::string identity_;
  bool identified_ = false, agent_ = false;
  int64_t tunnelId_ = 0;
  std::chrono::steady_clock::time_point lastHeard_;
};

}  // namespace orv::relayd
