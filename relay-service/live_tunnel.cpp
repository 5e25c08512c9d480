/*
 * Tracks one tunnel's holding desktop, the desktops waiting for it, and its device, all through
 * weak pointers; Holder and Device treat a closed session as absent. Sessions report events such
 * as authorized, settings, data, gone and drained. The tunnel routes data only between the current
 * holder and the current device and drops anything from other sessions. Flow control couples the
 * two sides: each side's reads block while the other's send queue is backlogged, and each drain
 * calls the other's MaybeRead. Update and CloseAll let the service end connections when the
 * registry record changes or the tunnel is closed.
 */
#include "relay-service/live_tunnel.h"

#include <algorithm>

#include "relay-service/client_session.h"
#include "relay-service/device_session.h"
#include "relay-service/relay_service.h"

namespace orv::relayd {
namespace {

// The leading space is part of the match; this text is stripped before settings are stored or
// forwarded.
constexpr std::string_view kTakeOver = " Force=true";
// A waiting desktop takes over only if its settings contain both this text and kTakeOver.
constexpr std::string_view kPortOpened = "PortOpened: True";

DatasourceStatus Status(bool connected, TDatasourceChannelState state, TDatasourceCloseReason reason,
                        const std::string& extended = {}) {
  DatasourceStatus status;
  status.connectedToServer = connected;
  status.channelState = state;
  status.closeReason = reason;
  status.extended = extended;
  return status;
}

// Compares by address; an expired weak pointer matches no client.
bool Same(const std::weak_ptr<ClientSession>& held, const ClientSession& client) {
  const auto locked = held.lock();
  return locked.get() == &client;
}

}  // namespace

std::shared_ptr<ClientSession> LiveTunnel::Holder() const {
  auto holder = holder_.lock();
  return holder && !holder->Closed() ? holder : nullptr;
}

std::shared_ptr<DeviceSession> LiveTunnel::Device() const {
  auto device = device_.lock();
  return device && !device->Closed() ? device : nullptr;
}

bool LiveTunnel::Idle() const {
  // Waiting entries that expired or closed do not keep the tunnel alive.
  const bool noneWaiting = std::all_of(waiting_.begin(), waiting_.end(), [](const auto& w) {
    const auto client = w.lock();
    return !client || client->Closed();
  });
  return !Holder() && !Device() && noneWaiting;
}

bool LiveTunnel::IsHolder(const ClientSession& client) const { return Same(holder_, client) && !client.Closed(); }

// --- desktops ------------------------------------------------------------------------------------

void LiveTunnel::Authorized(const std::shared_ptr<ClientSession>& client) {
  const auto holder = Holder();
  // With no live holder, the new desktop takes the tunnel at once.
  if (!holder) return Hold(client);
  if (holder->Host() == client->Host()) {
    // The same desktop again (its old connection may be half dead): the new one wins.
    holder_.reset();
    holder->Close("replaced by a new connection from the same address");
    return Hold(client);
  }
  client->Log("tunnel \"" + record_.name + "\" is held by " + holder->Host() + ": waiting for a takeover request");
  // Expired entries are pruned so the list does not grow with dead sessions.
  std::erase_if(waiting_, [](const auto& w) { return w.expired(); });
  waiting_.push_back(client);
  ClientSession* waiting = client.get();
  RelayService& service = service_;
  const int64_t id = record_.id;
  // The timer captures the service and the tunnel id rather than this object, and looks the tunnel
  // up when it fires; if the service no longer has the tunnel, nothing happens.
  client->After(service_.Timings().interferenceGraceMs, [&service, id, waiting] {
    if (LiveTunnel* tunnel = service.FindTunnel(id)) tunnel->GraceOver(*waiting);
  });
}

void LiveTunnel::Hold(const std::shared_ptr<ClientSession>& client) {
  holder_ = client;
  // The new holder is removed from the waiting list, told the device's state, and the device is
  // asked to read again.
  std::erase_if(waiting_, [&](const auto& w) { return w.expired() || Same(w, *client); });
  SendDeviceState(*client);
  if (const auto device = Device()) device->MaybeRead();
}

void LiveTunnel::GraceOver(ClientSession& client) {
  const auto waiting = std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& w) { return Same(w, client); });
  // A client that already left the list, by holding, being refused or going away, ignores the
  // timer.
  if (waiting == waiting_.end()) return;
  if (Holder()) return RefuseWaiting(client);
  Hold(waiting->lock());  // the holder left meanwhile
}

void LiveTunnel::RefuseWaiting(ClientSession& client) {
  std::erase_if(waiting_, [&](const auto& w) { return w.expired() || Same(w, client); });
  const auto holder = Holder();
  // The holder may already be gone, in which case the reported host is empty.
  const std::string heldBy = holder ? holder->Host() : std::string();
  client.SendStatus(Status(true, dcsClosed, crClosedDueToOpenErrorDueToInterferedTunnel, heldBy));
  // Closing after the flush lets the refusal status reach the desktop first.
  client.CloseAfterFlush("refused: the desktop at " + heldBy + " holds the tunnel");
}

void LiveTunnel::TakeOver(const std::shared_ptr<ClientSession>& client) {
  if (const auto holder = Holder()) {
    holder_.reset();
    holder->SendStatus(Status(true, dcsClosed, crClosedDueToInterferedTunnel, client->Host()));
    holder->CloseAfterFlush("taken over by the desktop at " + client->Host());
  }
  client->Log("takes tunnel \"" + record_.name + "\" over");
  Hold(client);
}

void LiveTunnel::ClientSettings(ClientSession& client, const ByteString& text) {
  // A non-holder's settings count only if it is waiting: with both marker texts it takes over, and
  // any other settings get it refused.
  if (!IsHolder(client)) {
    const auto waiting = std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& w) { return Same(w, client); });
    if (waiting == waiting_.end()) return;
    if (text.find(kPortOpened) == std::string::npos || text.find(kTakeOver) == std::string::npos)
      return RefuseWaiting(client);
    const auto taking = waiting->lock();
    TakeOver(taking);
  }
  ByteString settings = text;
  // Only the first occurrence is removed; for example, "PortOpened: True Force=true" is stored as
  // "PortOpened: True".
  if (const size_t at = settings.find(kTakeOver); at != std::string::npos) settings.erase(at, kTakeOver.size());
  settings_ = settings;
  // The settings are kept even with no device, so DeviceIdentified can replay them later.
  if (const auto device = Device()) device->SendSettings(settings_);
}

void LiveTunnel::ClientData(ClientSession& client, std::string_view bytes) {
  if (!IsHolder(client)) return;
  if (const auto device = Device()) device->SendData(bytes);
  // With no device the bytes go nowhere, as on a cable with nobody at the far end.
}

void LiveTunnel::ClientGone(ClientSession& client) {
  std::erase_if(waiting_, [&](const auto& w) { return w.expired() || Same(w, client); });
  if (!Same(holder_, client)) return;
  holder_.reset();
  // A desktop that waited for the tunnel gets it; without one the device's reads go on (and are dropped).
  for (const auto& w : waiting_) {
    const auto next = w.lock();
    if (next && !next->Closed()) return Hold(next);
  }
  // With no successor, device reads resume and DeviceData drops them, since there is no holder.
  if (const auto device = Device()) device->MaybeRead();
}

bool LiveTunnel::ClientReadBlocked(const ClientSession& client) const {
  const auto device = Device();
  // A desktop's reads block only while it is the holder and the device's queue is backlogged.
  return device && IsHolder(client) && device->Backlogged();
}

void LiveTunnel::ClientDrained(ClientSession& client) {
  if (!IsHolder(client)) return;
  if (const auto device = Device()) device->MaybeRead();
}

// The program reads "not connected to the server" from the flag alone and the channel's state only when
// it is set: a device never seen is not connected; one whose connection broke is a closed channel.
void LiveTunnel::SendDeviceState(ClientSession& client) const {
  if (Device())
    client.SendStatus(Status(true, dcsConnected, crUnknown));
  else if (deviceSeen_)
    client.SendStatus(Status(true, dcsClosed, crClosedDueToConnectionLost));
  else
    client.SendStatus(Status(false, dcsConnecting, crUnknown));
}

// --- the device ----------------------------------------------------------------------------------

void LiveTunnel::DeviceIdentified(const std::shared_ptr<DeviceSession>& device) {
  const auto previous = Device();
  device_ = device;
  deviceSeen_ = true;
  // device_ is replaced before the old device closes, so the old device's DeviceGone finds a
  // different device and leaves device_ alone.
  if (previous) previous->Close("replaced by a new connection of the same device");
  const auto holder = Holder();
  if (holder) {
    SendDeviceState(*holder);
    // Holder reads never block without a device; now that one is here, MaybeRead rechecks.
    holder->MaybeRead();
  }
  if (!settings_.empty()) device->SendSettings(settings_);
}

void LiveTunnel::DeviceData(DeviceSession& device, std::string_view bytes) {
  // Data from a replaced or closed device is dropped.
  if (Device().get() != &device) return;
  if (const auto holder = Holder()) holder->SendData(bytes);
}

void LiveTunnel::DeviceGone(DeviceSession& device) {
  // Uses device_ directly rather than Device(), so the current device still matches after it has
  // closed.
  if (device_.lock().get() != &device) return;
  device_.reset();
  if (const auto holder = Holder()) {
    SendDeviceState(*holder);
    // The holder's reads may have been waiting on this device's backlog; without a device they no
    // longer block.
    holder->MaybeRead();
  }
}

bool LiveTunnel::DeviceReadBlocked(const DeviceSession& device) const {
  const auto holder = Holder();
  return holder && Device().get() == &device && holder->Backlogged();
}

void LiveTunnel::DeviceDrained(DeviceSession& device) {
  if (Device().get() != &device) return;
  if (const auto holder = Holder()) holder->MaybeRead();
}

// --- the registry ----------------------------------------------------------------------------------

void LiveTunnel::Update(const TunnelRecord& record) {
  // Both changes are detected before the old record is overwritten.
  const bool rekeyed = record.keyHash != record_.keyHash;
  const bool deviceChanged = record.device != record_.device;
  record_ = record;
  if (rekeyed) {
    // The clients are collected first, so the closes do not run while waiting_ is being walked.
    std::vector<std::shared_ptr<ClientSession>> clients;
    if (const auto holder = Holder()) clients.push_back(holder);
    for (const auto& w : waiting_)
      if (const auto client = w.lock()) clients.push_back(client);
    for (const auto& client : clients) client->Close("the tunnel's key was changed");
  }
  // The device is closed only when the registry names another identity; the old identity would no
  // longer find this tunnel.
  if (deviceChanged)
    if (const auto device = Device()) device->Close("the tunnel's device was changed");
}

void LiveTunnel::CloseAll(const std::string& reason) {
  // The peers are gathered first for the same reason as in Update.
  std::vector<std::shared_ptr<RelayPeer>> peers;
  if (const auto holder = Holder()) peers.push_back(holder);
  for (const auto& w : waiting_)
    if (const auto client = w.lock()) peers.push_back(client);
  if (const auto device = Device()) peers.push_back(device);
  for (const auto& peer : peers) peer->Close(reason);
}

}  // namespace orv::relayd
