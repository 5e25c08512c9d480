#pragma once
// A relay client of the service: the hello, the authorization and its verdict as the scenario plans
// them, then data, settings and keep-alives in both directions.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "relay_sim_endpoint.h"
#include "relay_sim_scenario.h"

namespace orv::relaysim {

class ClientConn : public Endpoint {
 public:
  ClientConn(ServerCore& server, asio::ip::tcp::socket socket, uint64_t id);

  void Begin(const std::string& peer);

  // The tunnel's bytes from the device, as data messages.
  void SendData(std::string_view bytes);

 private:
  bool ReadBlocked() const override;
  void OnDrained() override;
  void OnClosed() override;

  const DevicePlan& Device() const { return tunnel_->device; }

  // Hex of every byte is costly at full speed: only when someone records.
  void RecordData(const char* dir, std::string_view bytes);

  void Send(uint8_t type, const ByteString& payload);
  void SendHello();
  void OnBytes(std::string_view bytes) override;
  void BadInput(const std::string& reason);
  void Ignored(uint8_t type, const ByteString& payload, const char* reason);
  void Handle(uint8_t type, const ByteString& payload);
  void Authorize(const ByteString& payload);
  void Reply(const TunnelPlan& plan, Verdict verdict);
  void KeepAliveEvery(uint32_t ms);
  void SendKeepalive();
  void FromClient(std::string_view bytes);
  void Settings(const ByteString& text);
  std::vector<Step> ToSteps(const std::vector<Action>& actions);
  void RunActions(const std::vector<Action>& actions) { RunSteps(ToSteps(actions)); }
  void Perform(const Action& action);

  const ConnectionPlan& plan_;
  ByteString key_;
  ByteString challenge_;
  ByteString input_;
  bool helloSent_ = false, answered_ = false, authorized_ = false;
  ByteString tunnelKey_;
  const TunnelScenario* tunnel_ = nullptr;
};

}  // namespace orv::relaysim
