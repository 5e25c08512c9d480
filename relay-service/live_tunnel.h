#pragma once
// A registered tunnel while anyone uses it: the desktop that holds it, desktops from other addresses
// waiting to be refused or to take over, the device, and the line settings the desktop set last.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/connection.h"
#include "relay-service/tunnel_registry.h"

namespace orv::relayd {

class RelayService;
class ClientSession;
class DeviceSession;

class LiveTunnel {
 public:
  LiveTunnel(RelayService& service, TunnelRecord record) : service_(service), record_(std::move(record)) {}

  const TunnelRecord& Record() const { return record_; }
  // Nobody uses it: the service may forget it.
  bool Idle() const;

  // --- desktops ---
  // One desktop at a time: a new one from the holder's address replaces it; one from elsewhere waits a
  // moment for a takeover request ("Force=true" in its settings) and is otherwise refused.
  void Authorized(const std::shared_ptr<ClientSession>& client);
  void ClientSettings(ClientSession& client, const ByteString& text);
  void ClientData(ClientSession& client, std::string_view bytes);
  void ClientGone(ClientSession& client);
  bool ClientReadBlocked(const ClientSession& client) const;
  void ClientDrained(ClientSession& client);
  // The grace of a waiting desktop is over.
  void GraceOver(ClientSession& client);

  // --- the device ---
  void DeviceIdentified(const std::shared_ptr<DeviceSession>& device);
  void DeviceData(DeviceSession& device, std::string_view bytes);
  void DeviceGone(DeviceSession& device);
  bool DeviceReadBlocked(const DeviceSession& device) const;
  void DeviceDrained(DeviceSession& device);

  // The registry changed: ends what the new record no longer allows and keeps the record.
  void Update(const TunnelRecord& record);
  void CloseAll(const std::string& reason);

 private:
  bool IsHolder(const ClientSession& client) const;
  void Hold(const std::shared_ptr<ClientSession>& client);
  void RefuseWaiting(ClientSession& client);
  void TakeOver(const std::shared_ptr<ClientSession>& client);
  void SendDeviceState(ClientSession& client) const;
  std::shared_ptr<ClientSession> Holder() const;
  std::shared_ptr<DeviceSession> Device() const;

  RelayService& service_;
  TunnelRecord record_;
  std::weak_ptr<ClientSession> holder_;
  std::vector<std::weak_ptr<ClientSession>> waiting_;
  std::weak_ptr<DeviceSession> device_;
  ByteString settings_;      // the holder's last settings text, without the takeover request
  bool deviceSeen_ = false;  // a device was here since the service started: its absence is a loss
};

}  // namespace orv::relayd
