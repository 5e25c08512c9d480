/*
 * Keeps the list of tunnel panels and drives them together: a start checks every tunnel and then
 * switches them to work mode from last to first, a stop switches them back, and a save rewrites
 * the connections section from the panels and then from the tunnels a failed load left behind.
 * Deletion takes two steps: DeleteTunnel moves a panel into deleted_, and DestroyDeletedTunnel
 * destroys it and saves once the panel's own deletion notification comes back. The stops_ counter,
 * compared with stopsAtStart_, lets a start notice a stop made from one of its own waits. While
 * LoadTunnels runs, saves are held back by saveDue_ and made once at its end.
 */
#include "tunnels/tunnel_manager.h"

#include <algorithm>
#include <exception>

#include "core/trafficMonU.h"

namespace orv {

TunnelManager::TunnelManager(TunnelServices services) : services_(std::move(services)) {
  // Services the caller left empty get defaults: the key check becomes CheckTunnelKey, cancelled
  // by this manager's stop request, and the relay settings become a default RelaySettings.
  if (!services_.checkKey)
    services_.checkKey = [this](std::string_view key, const RelaySettings& settings,
                                const std::function<void()>& keepUiAlive) {
      return CheckTunnelKey(key, settings, keepUiAlive, nullptr, [this] { return StopRequested(); });
    };
  if (!services_.relaySettings) services_.relaySettings = [] { return RelaySettings{}; };
}

TunnelManager::~TunnelManager() {
  // Each tunnel is stopped with the hub id it already has, before tunnels_ and then deleted_
  // destroy the panels.
  for (auto it = tunnels_.rbegin(); it != tunnels_.rend(); ++it) (*it)->SetWorkMode(false, (*it)->hubInfo->hubId);
  tunnels_.clear();
  deleted_.clear();
}

void TunnelManager::UninstallTunnelPair(int32_t pairId) {
  try {
    services_.pairs->UninstallPair(pairId);
  } catch (const EPairNotRemoved& error) {
    services_.dialogs->ShowError(error.what());
  }
}

bool TunnelManager::btnApplyClick() {
  // The checks come first: one failed check means no tunnel is started and working_ is left
  // untouched.
  lastStartError_.reset();
  for (const auto& tunnel : tunnels_)
    if (!tunnel->CheckConfigBeforeWork()) return false;
  // Any btnConfigClick during the start raises stops_ above this copy, and StartCancelled then
  // ends the loop. Hub ids count from 1, so with three tunnels the ids are given as 3, 2, 1.
  stopsAtStart_ = stops_;
  try {
    // Snapshot by position: the loop runs last to first, and no tunnel comes or goes while it runs.
    for (size_t i = tunnels_.size(); i-- > 0 && !StartCancelled();)
      tunnels_[i]->SetWorkMode(true, static_cast<int32_t>(i + 1));
    if (!StartCancelled()) {
      working_ = true;
      return true;
    }
    // Stopped from one of the start's own waits, or the program is stopping: nothing stays started.
    btnConfigClick();
    return false;
  } catch (const std::exception& error) {
    lastStartError_ = error.what();
  } catch (...) {
    lastStartError_ = "unknown error";
  }
  // Any exception is kept for LastStartError, then every tunnel is stopped, including those
  // already started.
  WriteLog("Work start failed, all tunnels stopped: " + *lastStartError_);
  btnConfigClick();
  return false;
}

void TunnelManager::btnConfigClick() {
  // The count rises even when nothing works, so a start that is still running always sees it.
  ++stops_;
  for (size_t i = tunnels_.size(); i-- > 0;) tunnels_[i]->SetWorkMode(false, static_cast<int32_t>(i + 1));
  working_ = false;
}

void TunnelManager::btnSaveConfigClick() {
  if (loading_) {
    saveDue_ = true;  // written once, whole, when the loader has finished
    return;
  }
  // Hub ids follow list order from 0, and carried tunnels come after the panels: with two panels,
  // the first carried tunnel is written as hub 2.
  const std::unique_ptr<IniFile> ini = services_.openSettings(true);
  ConnectionsSave save(*ini);
  int hubId = 0;
  for (const auto& tunnel : tunnels_) tunnel->SaveSettings(save, hubId++);
  for (const CarriedTunnel& carried : carried_) {
    TunnelKeyValue stored;
    stored.UnreadableStored = carried.storedKey;  // written back exactly as it was stored
    save.WriteTunnelKey(hubId, stored);
    if (carried.comPort) save.WriteComportPairIdHint(hubId, *carried.comPort);
    if (carried.servPort) save.WriteServerPortNumberHint(hubId, *carried.servPort);
    ++hubId;
  }
  save.Commit(*ini);
}

TunnelPanel& TunnelManager::addHub() {
  tunnels_.push_back(std::make_unique<TunnelPanel>(*this));
  return *tunnels_.back();
}

TunnelPanel& TunnelManager::AddTunnel() {
  TunnelPanel& tunnel = addHub();
  tunnel.addSlot(stTCPClient);
  // A new tunnel is written to the settings at once.
  btnSaveConfigClick();
  return tunnel;
}

void TunnelManager::DeleteTunnel(TunnelPanel& tunnel) {
  // If this throws, the panel stays in tunnels_ as it was; otherwise it lives on in deleted_ until
  // its notification arrives.
  tunnel.btnDeleteTunnelClick();
  const auto found =
      std::find_if(tunnels_.begin(), tunnels_.end(), [&tunnel](const auto& t) { return t.get() == &tunnel; });
  if (found == tunnels_.end()) return;
  deleted_.push_back(std::move(*found));
  tunnels_.erase(found);
}

void TunnelManager::DestroyDeletedTunnel(TunnelPanel* tunnel) {
  const auto found =
      std::find_if(deleted_.begin(), deleted_.end(), [tunnel](const auto& t) { return t.get() == tunnel; });
  if (found == deleted_.end()) return;
  (*found)->SetWorkMode(false, 0);
  deleted_.erase(found);
  btnSaveConfigClick();
}

void TunnelManager::CarryUnloadedTunnels(const IniFile& ini, int from) {
  carried_.clear();
  // Saved tunnels are read from index `from` for as long as they exist; a hint is kept only when
  // its key is present, so an absent hint stays absent on the next save.
  for (int n = from; TunnelSaved(ini, n); ++n) {
    CarriedTunnel carried;
    carried.storedKey = ini.ReadString(kConnectionsSection, ConnectionKeyName(n, "Tunnel"), "");
    if (ini.ValueExists(kConnectionsSection, ConnectionKeyName(n, "ComPort")))
      carried.comPort = ini.ReadInteger(kConnectionsSection, ConnectionKeyName(n, "ComPort"), kNoComportPairId);
    if (ini.ValueExists(kConnectionsSection, ConnectionKeyName(n, "ServPort")))
      carried.servPort =
          ini.ReadInteger(kConnectionsSection, ConnectionKeyName(n, "ServPort"), kDefaultServerPortNumberHint);
    carried_.push_back(std::move(carried));
  }
}

LoadOutcome TunnelManager::LoadTunnels(bool applyKeys) {
  LoadOutcome outcome;
  std::unique_ptr<IniFile> ini;
  try {
    // If the file cannot be opened, the error is shown and nothing is loaded.
    ini = services_.openSettings(false);  // a read creates nothing; a save makes the folder
  } catch (const std::exception& error) {
    outcome.Error = error.what();
    services_.dialogs->ShowError(*outcome.Error);
    return outcome;
  }
  // While this is set, btnSaveConfigClick only sets saveDue_, so a load makes at most one write.
  loading_ = true;
  saveDue_ = false;
  int n = 0;
  try {
    ini = ini->Snapshot();  // read once: a load of many tunnels reads many values
    for (; TunnelSaved(*ini, n); ++n) {
      TunnelPanel& tunnel = addHub();
      // The count rises before LoadSettings, so a tunnel whose load throws is counted and stays
      // listed.
      ++outcome.Loaded;
      tunnel.LoadSettings(*ini, n, applyKeys);
    }
  } catch (const std::exception& error) {
    outcome.Error = error.what();
  } catch (...) {
    outcome.Error = "unknown error";
  }
  loading_ = false;
  if (outcome.Error) {
    try {
      // n is the index that failed: if tunnel 2 throws, tunnels 3 onward are carried for the next
      // save. If reading them fails too, nothing is carried.
      CarryUnloadedTunnels(*ini, n + 1);
    } catch (...) {
      carried_.clear();
    }
    WriteLog("Loading the tunnels stopped: " + *outcome.Error);
  }
  std::optional<std::string> saveError;
  if (saveDue_) {
    saveDue_ = false;
    try {
      btnSaveConfigClick();
    } catch (const std::exception& error) {
      saveError = error.what();
    }
  }
  // The load error is shown first; a save error is returned only when the load itself succeeded.
  if (outcome.Error) services_.dialogs->ShowError(*outcome.Error);
  if (saveError) {
    services_.dialogs->ShowError(*saveError);
    if (!outcome.Error) outcome.Error = saveError;
  }
  return outcome;
}

TunnelManager::FirstShowOutcome TunnelManager::FirstShow() {
  FirstShowOutcome outcome;
  btnConfigClick();
  outcome.Load = LoadTunnels(true);
  // The start runs only after a load without errors that created at least one tunnel, and only if
  // no stop was requested.
  if (!outcome.Load.Error && outcome.Load.Loaded > 0 && !StopRequested()) outcome.Started = btnApplyClick();
  return outcome;
}

bool TunnelManager::hasSomeComportConfigured() const {
  return std::any_of(tunnels_.begin(), tunnels_.end(), [](const auto& t) { return t->hasSomeComportConfigured(); });
}

void TunnelManager::receiveComportPairs(const TC0cPortsHandler& pairs) {
  for (const auto& tunnel : tunnels_) tunnel->receiveUpdatedPortPairs(pairs);
}

int TunnelManager::PositionOf(const TunnelPanel& tunnel) const {
  for (size_t i = 0; i < tunnels_.size(); ++i)
    if (tunnels_[i].get() == &tunnel) return static_cast<int>(i + 1);
  return 0;
}

}  // namespace orv
