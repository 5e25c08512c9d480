#include "tunnels/tunnel_panel.h"

#include <algorithm>
#include <set>

#include "core/notifications.h"
#include "tunnels/texts.h"
#include "tunnels/tunnel_manager.h"

namespace orv {

TunnelPanel::TunnelPanel(TunnelManager& manager)
    : hubInfo(NewHub(manager.HubList, 0)),
      manager_(manager),
      frameHandle_(manager.Services().router->Register([this](uint32_t message) {
        if (message == WM_PANEL_DELETE) manager_.DestroyDeletedTunnel(this);  // `this` is gone now
      })) {
  hubInfo->frameHandle = frameHandle_;
  SetWorkMode(false, 0);
}

TunnelPanel::~TunnelPanel() {
  manager_.Services().router->Unregister(frameHandle_);
  const auto found = std::find(manager_.HubList.begin(), manager_.HubList.end(), hubInfo);
  if (found != manager_.HubList.end()) manager_.HubList.erase(found);
}

SlotPanel& TunnelPanel::addSlot(TSlotType kind) {
  // The new panel is the tunnel's while it gets its pair, so a save made meanwhile includes it.
  slots_.push_back(std::make_unique<SlotPanel>(manager_, *this, kind));
  SlotPanel& slot = *slots_.back();
  try {
    slot.ObtainPair();
  } catch (...) {
    slots_.pop_back();
    throw;
  }
  // The slot list changes only once the workers of the slots that left it have ended.
  for (const auto& gone : detached_) gone->WaitForPreviousWorker();
  AppendSlot(*hubInfo, slot.connectionInfo);
  return slot;
}

bool TunnelPanel::CheckConfigBeforeWork() {
  int passed = 0;
  for (auto it = slots_.rbegin(); it != slots_.rend(); ++it) {
    if (!(*it)->CheckConfigBeforeWork()) return false;
    ++passed;
  }
  if (passed < 2) {
    manager_.Services().dialogs->ShowError(
        orv::TunnelTexts::tr("В \"хабе\" должно быть сконфигурировано как минимум 2 ендпоинта."));
    return false;
  }
  return true;
}

void TunnelPanel::SetWorkMode(bool aWorkMode, int32_t thisHubId) {
  if (thisHubId > 0) lblTunnelName = FillIn(orv::TunnelTexts::tr("Туннель: %d"), {std::to_string(thisHubId)});
  hubInfo->hubId = thisHubId;
  WorkMode = aWorkMode;
  // Oldest first; slots added during the pass are visited too, slots deleted during it are not.
  std::set<const SlotPanel*> visited;
  for (;;) {
    SlotPanel* next = nullptr;
    for (const auto& slot : slots_)
      if (!visited.contains(slot.get())) {
        next = slot.get();
        break;
      }
    if (!next) break;
    visited.insert(next);
    next->SetWorkMode(aWorkMode);
    // A wait inside the start ran a stop of this tunnel (or of the program): no further slot starts.
    if (aWorkMode && (!WorkMode || manager_.StartCancelled())) break;
  }
  buttonsEnabled = !aWorkMode;
}

void TunnelPanel::deleteNonTunnelConnections() {
  std::vector<SlotPanel*> doomed;
  for (const auto& slot : slots_)
    if (slot->Kind() != stTCPClient) doomed.push_back(slot.get());
  for (SlotPanel* slot : doomed) {
    slot->SetWorkMode(false);
    slot->WaitForPreviousWorker();
    slot->btnDeleteClick();
  }
}

bool TunnelPanel::hasSomeComportConfigured() const {
  return std::any_of(slots_.begin(), slots_.end(), [](const auto& slot) { return slot->Kind() == stComPort; });
}

void TunnelPanel::receiveUpdatedPortPairs(const TC0cPortsHandler& pairs) {
  for (const auto& slot : slots_) slot->receiveUpdatedPortPairs(pairs);
}

void TunnelPanel::btnDeleteTunnelClick() {
  for (const auto& slot : slots_) slot->TunnelIsBeingDeleted();
  // A pair kept while the key could not be checked goes with its tunnel too.
  if (fComportPairIdHint >= 0 && !hasSomeComportConfigured()) {
    manager_.UninstallTunnelPair(fComportPairIdHint);
    fComportPairIdHint = kNoComportPairId;
  }
  const auto found = std::find_if(manager_.HubList.begin(), manager_.HubList.end(),
                                  [this](const PHubInfo& hub) { return hub && hub->frameHandle == frameHandle_; });
  if (found != manager_.HubList.end()) manager_.HubList.erase(found);
  PostNotification(frameHandle_, WM_PANEL_DELETE);
}

void TunnelPanel::SaveSettings(ConnectionsSave& save, int hubId) const {
  for (const auto& slot : slots_) {
    switch (slot->Kind()) {
      case stTCPClient:
        save.WriteTunnelKey(hubId, slot->edtTunnelKey);
        break;
      case stComPort:
        save.WriteComportPairIdHint(hubId, fComportPairIdHint);
        break;
      case stTCPServer:
        save.WriteServerPortNumberHint(hubId, fServerPortNumberHint);
        break;
    }
  }
  // The pair stays the tunnel's while its key could not be checked (the relay was away).
  if (fComportPairIdHint >= 0) save.WriteComportPairIdHint(hubId, fComportPairIdHint);
}

void TunnelPanel::LoadSettings(const IniFile& ini, int hubId, bool applyKey) {
  const TunnelSettings settings = ReadTunnelSettings(ini, hubId);
  fComportPairIdHint = settings.ComportPairIdHint;
  fServerPortNumberHint = settings.ServerPortNumberHint;
  SlotPanel& client = addSlot(stTCPClient);
  client.edtTunnelKey = settings.TunnelKey;
  if (applyKey && !settings.TunnelKey.Unreadable() && !settings.TunnelKey.Text.empty())
    client.btnApplyTunnelKeyClick(false);
}

SlotPanel* TunnelPanel::ClientSlot() const {
  for (const auto& slot : slots_)
    if (slot->Kind() == stTCPClient) return slot.get();
  return nullptr;
}

void TunnelPanel::DetachSlot(SlotPanel* slot) {
  const auto found = std::find_if(slots_.begin(), slots_.end(), [slot](const auto& s) { return s.get() == slot; });
  if (found == slots_.end()) return;
  detached_.push_back(std::move(*found));
  slots_.erase(found);
}

void TunnelPanel::DestroyDetachedSlot(SlotPanel* slot) {
  const auto found =
      std::find_if(detached_.begin(), detached_.end(), [slot](const auto& s) { return s.get() == slot; });
  if (found != detached_.end()) detached_.erase(found);
}

}  // namespace orv
