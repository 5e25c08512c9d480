#pragma once
// The logic of one tunnel panel: its slots, checks, work mode, removal of non-client slots, deletion,
// and its keys in the settings file.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/connection.h"
#include "settings/connections_section.h"
#include "tunnels/slot_panel.h"
#include "tunnels/texts.h"

namespace orv {

class TunnelManager;

class TunnelPanel {
 public:
  // A tunnel in configuration mode, its record appended to the manager's HubList.
  explicit TunnelPanel(TunnelManager& manager);
  ~TunnelPanel();
  TunnelPanel(const TunnelPanel&) = delete;
  TunnelPanel& operator=(const TunnelPanel&) = delete;

  // A new slot of `kind`, appended to the tunnel. Throws when a COM port slot cannot get its pair
  // installed; the tunnel is then unchanged.
  SlotPanel& addSlot(TSlotType kind);
  bool CheckConfigBeforeWork();
  void SetWorkMode(bool aWorkMode, int32_t thisHubId);
  void deleteNonTunnelConnections();
  bool hasSomeComportConfigured() const;
  // Passes a refreshed pair inventory to the COM port slots, oldest first.
  void receiveUpdatedPortPairs(const TC0cPortsHandler& pairs);
  // "Удалить туннель": releases the slots' pairs, leaves HubList; the object goes with its 1027.
  // Throws when a pair cannot be removed; the tunnel then stays as it was.
  void btnDeleteTunnelClick();

  void SaveSettings(ConnectionsSave& save, int hubId) const;
  // Reads the tunnel's keys and builds its client slot; applies its key when `applyKey`.
  void LoadSettings(const IniFile& ini, int hubId, bool applyKey);

  // The slots, oldest first.
  const std::vector<std::unique_ptr<SlotPanel>>& Slots() const { return slots_; }
  SlotPanel* ClientSlot() const;
  uint32_t FrameHandle() const { return frameHandle_; }
  TunnelManager& Manager() { return manager_; }

  // Called by a slot that left the tunnel: it is kept until its 1027, then destroyed.
  void DetachSlot(SlotPanel* slot);
  void DestroyDetachedSlot(SlotPanel* slot);

  int32_t fComportPairIdHint = kNoComportPairId;
  int32_t fServerPortNumberHint = kDefaultServerPortNumberHint;
  bool WorkMode = false;
  std::string lblTunnelName = orv::TunnelTexts::tr("Туннель:");
  bool buttonsEnabled = true;  // "Удалить туннель" and the add-slot buttons
  const PHubInfo hubInfo;

 private:
  TunnelManager& manager_;
  const uint32_t frameHandle_;
  std::vector<std::unique_ptr<SlotPanel>> slots_;     // oldest first
  std::vector<std::unique_ptr<SlotPanel>> detached_;  // deleted, awaiting their 1027
};

}  // namespace orv
