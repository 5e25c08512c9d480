#pragma once
// The main window's part of the tunnels: all tunnels, the two modes, start and stop of all, the
// tunnel loader, the configuration save and tunnel deletion.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/connection.h"
#include "tunnels/tunnel_panel.h"
#include "tunnels/tunnel_services.h"

namespace orv {

// How the tunnel loader ended.
struct LoadOutcome {
  int Loaded = 0;                    // tunnels created
  std::optional<std::string> Error;  // the text of the error that ended the loading early
};

class TunnelManager {
 public:
  explicit TunnelManager(TunnelServices services);
  // Stops every tunnel first.
  ~TunnelManager();
  TunnelManager(const TunnelManager&) = delete;
  TunnelManager& operator=(const TunnelManager&) = delete;

  // "Начать работу": checks every tunnel, then starts them all. True when work started.
  bool btnApplyClick();
  // "Конфигурировать": stops every tunnel.
  void btnConfigClick();
  // Rewrites section Connections from the tunnels (put off while the loader runs).
  void btnSaveConfigClick();
  // A new tunnel panel, without slots.
  TunnelPanel& addHub();
  // "Добавить туннель": a tunnel with a client slot, then the save.
  TunnelPanel& AddTunnel();
  // Deletes `tunnel` (its pair removed); the save follows its 1027. Throws when the pair cannot be
  // removed, leaving the tunnel as it was.
  void DeleteTunnel(TunnelPanel& tunnel);
  // Creates the tunnels of section Connections (keys applied when `applyKeys`). An error ends the
  // loading: it is shown, and the tunnels not loaded are kept for the next save.
  LoadOutcome LoadTunnels(bool applyKeys = true);
  // What the main window's first show does: stop, load, and start when a tunnel was loaded.
  struct FirstShowOutcome {
    LoadOutcome Load;
    bool Started = false;
  };
  FirstShowOutcome FirstShow();
  // After device changes: whether a refresh of the pairs is worth starting (some tunnel has a COM
  // port slot), and the refreshed inventory handed to every tunnel in creation order.
  bool hasSomeComportConfigured() const;
  void receiveComportPairs(const TC0cPortsHandler& pairs);

  bool Working() const { return working_; }
  // The program was asked to stop: waits end early and nothing more is started or saved.
  bool StopRequested() const { return services_.stopRequested && services_.stopRequested(); }
  // Removes pair `pairId` of a tunnel that lets it go; when the pair stays, the user is told why and the
  // tunnel goes all the same. A failed start of the setup utility throws.
  void UninstallTunnelPair(int32_t pairId);
  // The start that runs now should end: the program is stopping, or work was stopped from within
  // one of its waits (an answered question, for example).
  bool StartCancelled() const { return StopRequested() || stops_ != stopsAtStart_; }
  // The tunnels in creation order.
  const std::vector<std::unique_ptr<TunnelPanel>>& Tunnels() const { return tunnels_; }
  int PositionOf(const TunnelPanel& tunnel) const;  // from 1; 0 when not listed
  TunnelServices& Services() { return services_; }
  // The text of the error that ended the last start, if it failed while starting.
  const std::optional<std::string>& LastStartError() const { return lastStartError_; }

  // Told when a key check that the user did not ask for (loading, starting) failed, with the text of
  // its reason: the window shows only what follows from it, a program without boxes can say why.
  std::function<void(const TunnelPanel&, const KeyCheckResult&, const std::string& reason)> onKeyNotConfirmed;
  // Told after a slot's status text was redrawn (user-interface thread).
  std::function<void(const TunnelPanel&, const SlotPanel&)> onSlotStatus;

  std::vector<PHubInfo> HubList;

  // The panel behind a tunnel's 1027.
  void DestroyDeletedTunnel(TunnelPanel* tunnel);

 private:
  struct CarriedTunnel {
    std::string storedKey;
    std::optional<int> comPort, servPort;
  };
  void CarryUnloadedTunnels(const IniFile& ini, int from);

  TunnelServices services_;
  std::vector<std::unique_ptr<TunnelPanel>> tunnels_;
  std::vector<std::unique_ptr<TunnelPanel>> deleted_;  // awaiting their 1027
  std::vector<CarriedTunnel> carried_;                 // saved tunnels a failed load did not reach
  bool working_ = false;
  uint64_t stops_ = 0;         // btnConfigClick calls so far
  uint64_t stopsAtStart_ = 0;  // their number when the running start began
  bool loading_ = false;
  bool saveDue_ = false;
  std::optional<std::string> lastStartError_;
};

}  // namespace orv
