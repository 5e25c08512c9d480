#pragma once
// The logic of one slot panel: its checks, work mode, key application, pair display, status redraw
// and the interfering-tunnel question. The window draws the fields below; nothing here draws.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/connection.h"
#include "pairs/c0c.h"
#include "settings/tunnel_key_protection.h"
#include "tunnels/status_texts.h"
#include "tunnels/tunnel_services.h"

namespace orv {

class TunnelManager;
class TunnelPanel;

class SlotPanel {
 public:
  // A slot of kind `kind` in `tunnel`, in configuration mode, with its record and frame handle. A COM
  // port slot gets its pair from ObtainPair, which the tunnel calls next.
  SlotPanel(TunnelManager& manager, TunnelPanel& tunnel, TSlotType kind);
  ~SlotPanel();
  SlotPanel(const SlotPanel&) = delete;
  SlotPanel& operator=(const SlotPanel&) = delete;

  // The tunnel's pair when it has one, else a new one (the configuration is saved either way).
  // Throws when the installer cannot be started.
  void ObtainPair();
  void showPair(const std::optional<TC0cPair>& pair);
  // COM port slots: shows the tunnel's pair as found in a refreshed inventory (valid during the call).
  void receiveUpdatedPortPairs(const TC0cPortsHandler& pairs);

  bool CheckConfigBeforeWork();
  // Starts or stops the slot's worker. Throws when a client slot cannot start.
  void SetWorkMode(bool aWorkMode);
  void TunnelIsBeingDeleted();
  // The key application; `withSender` as when the user pressed "Применить" (saves, raises failures).
  void btnApplyTunnelKeyClick(bool withSender);
  // Removes the slot from its tunnel; the object goes with its 1027.
  void btnDeleteClick();
  // Waits, bounded and with the user interface alive, for the worker that ran before to end.
  void WaitForPreviousWorker();

  void HandleNotification(uint32_t message);

  TSlotType Kind() const { return connectionInfo->SlotType; }
  uint32_t FrameHandle() const { return frameHandle_; }

  // --- What the panel shows and keeps ---------------------------------------------------------
  TunnelKeyValue edtTunnelKey;        // the key field, exactly as typed
  std::string fJustAppliedTunnelKey;  // trimmed
  std::string fSelectedTunnelMode;
  std::string fSelectedComportName;  // the pair's B side
  std::string lblSelectedComport = "-";
  std::string selectedComHuman;  // the pair's A side (the user's COM port)
  std::string statusText;
  bool statusDrawn = false;  // statusText has been drawn once (an empty text is a status too)
  Lamp lamp = Lamp::Grey;
  std::string trafficText = "S/R: 0/0 b";
  bool WorkMode = false;
  bool controlsEnabled = true;  // the page of kind-specific controls
  bool infoLabelsVisible = false;
  const PHubInfo hubRef;
  const PConnectionInfo connectionInfo;

 private:
  void StartWorker();
  void StopWorker();
  void StatusRedraw();
  void AskAboutInterferingTunnel();

  TunnelManager& manager_;
  TunnelPanel& tunnel_;
  const uint32_t frameHandle_;
  std::unique_ptr<SlotWorker> worker_;
  std::unique_ptr<SlotWorker> previous_;  // asked to end, maybe still finishing
};

}  // namespace orv
