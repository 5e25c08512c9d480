/*
 * Drives one slot of a tunnel. It keeps the fields a window draws, checks the configuration, and
 * starts and stops the slot's worker through the services' WorkerFactory. It applies a tunnel key
 * through services.checkKey, and it turns notifications posted to its frame handle into status,
 * traffic and deletion steps. A stopped worker is kept in previous_ until the next start has
 * waited, bounded, for it to end, so two workers of one slot do not overlap. Waits and key checks
 * call the dialogs' KeepAlive, so interface events can run in the middle of these methods;
 * WorkMode and the manager's flags are checked again after such calls.
 */
#include "tunnels/slot_panel.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "core/notifications.h"
#include "core/trafficMonU.h"
#include "tunnels/texts.h"
#include "tunnels/tunnel_manager.h"
#include "tunnels/tunnel_panel.h"

#include "base/text_compare.h"

namespace orv {

// The router registration captures `this`. The destructor removes it first, so no notification
// reaches a destroyed panel.
SlotPanel::SlotPanel(TunnelManager& manager, TunnelPanel& tunnel, TSlotType kind)
    : hubRef(tunnel.hubInfo),
      connectionInfo(NewConnection(kind, tunnel.hubInfo, 0)),
      manager_(manager),
      tunnel_(tunnel),
      frameHandle_(manager.Services().router->Register([this](uint32_t message) { HandleNotification(message); })) {
  // frameHandle_ is declared after connectionInfo, so the record is created before the handle
  // exists and receives it here.
  connectionInfo->FrameHandle = frameHandle_;
}

SlotPanel::~SlotPanel() {
  manager_.Services().router->Unregister(frameHandle_);
  if (worker_) worker_->Terminate();
  // The record and its worker refer to each other until the worker is let go.
  connectionInfo->cportThread.reset();
  connectionInfo->TCPserv.reset();
  connectionInfo->tcpClientThread.reset();
}

void SlotPanel::ObtainPair() {
  if (Kind() != stComPort) return;
  PairAccess& pairs = *manager_.Services().pairs;
  std::optional<TC0cPair> pair;
  // A non-negative hint is a pair id the tunnel already has: it is looked up and nothing is saved.
  // Otherwise a new pair is added, its id is kept when the add succeeds, and the configuration is
  // saved even when the add failed.
  if (tunnel_.fComportPairIdHint >= 0) {
    pair = pairs.FindPair(tunnel_.fComportPairIdHint);
  } else {
    pair = pairs.AddPair();
    if (pair) tunnel_.fComportPairIdHint = pair->PairId;
    manager_.btnSaveConfigClick();
  }
  showPair(pair);
}

void SlotPanel::showPair(const std::optional<TC0cPair>& pair) {
  // When no pair is found only the label changes; the names of the last shown pair stay.
  if (!pair) {
    lblSelectedComport = orv::TunnelTexts::tr("Порт не найден");
    return;
  }
  // An empty human name means the pair exists but has no user-facing port name yet.
  lblSelectedComport = pair->ComHuman.empty() ? orv::TunnelTexts::tr("Идет установка драйвера..") : pair->ComHuman;
  selectedComHuman = pair->ComHuman;
  fSelectedComportName = pair->ComHidden;
}

void SlotPanel::receiveUpdatedPortPairs(const TC0cPortsHandler& pairs) {
  if (Kind() != stComPort) return;
  const PC0cPair pair = pairs.findPairByPairId(tunnel_.fComportPairIdHint);
  // The pair is copied into the optional because `pairs` is valid only during this call.
  showPair(pair ? std::optional<TC0cPair>(*pair) : std::nullopt);
}

bool SlotPanel::CheckConfigBeforeWork() {
  // Only a COM port slot needs a created pair, and only a client slot needs a key. A key of blanks
  // alone counts as empty.
  switch (Kind()) {
    case stComPort:
      if (fSelectedComportName.empty()) {
        manager_.Services().dialogs->ShowError(orv::TunnelTexts::tr("Не создан локальный COM-порт"));
        return false;
      }
      return true;
    case stTCPClient:
      if (TrimBlanks(edtTunnelKey.Text).empty()) {
        manager_.Services().dialogs->ShowError(orv::TunnelTexts::tr("Не указан ключ туннеля"));
        return false;
      }
      return true;
    case stTCPServer:
      return true;
  }
  // Reached only for a kind outside the three cases.
  return true;
}

void SlotPanel::SetWorkMode(bool aWorkMode) {
  // Setting the current mode again does nothing, so a running worker is never restarted by it.
  if (aWorkMode == WorkMode) return;
  WorkMode = aWorkMode;
  if (aWorkMode)
    StartWorker();
  else
    StopWorker();
}

void SlotPanel::WaitForPreviousWorker() {
  if (!previous_) return;
  const TunnelServices& services = manager_.Services();
  // Example: with workerEndWaitMs 5000 and keepAliveIntervalMs 100, the old worker is polled in
  // 100 ms waits with KeepAlive between them. Once the deadline has passed the step clamps to 0,
  // one last check runs, and the start goes ahead after a log line.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(services.timings.workerEndWaitMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const auto step =
        std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(services.timings.keepAliveIntervalMs));
    if (previous_->WaitForEnd(step)) break;
    if (left <= std::chrono::milliseconds(0)) {
      WriteConnectionLog(connectionInfo, "the previous worker has not ended in time; starting anyway");
      break;
    }
    services.dialogs->KeepAlive();
  }
  // previous_ is let go whether or not it ended.
  previous_.reset();
}

void SlotPanel::StartWorker() {
  infoLabelsVisible = true;
  controlsEnabled = false;
  connectionInfo->FrameHandle = frameHandle_;
  // These are cleared before the wait, so a status drawn during it does not show the last run's
  // address or connection.
  connectionInfo->CurrentlyConnectedIP.Set("");
  connectionInfo->SocketConnection = nullptr;
  WaitForPreviousWorker();
  // The wait let the interface work: a stop it ran ends this start, so no worker outlives it.
  if (!WorkMode || manager_.StartCancelled()) return;

  WorkerFactory& workers = *manager_.Services().workers;
  // Every kind starts from a disconnected, not-yet-connected state, so the first redraw does not
  // show the previous run's reason.
  const auto resetStatus = [this] {
    connectionInfo->orvConnectionStatus = orvDisconnected;
    connectionInfo->orvCloseReason = orvCloseReason_notYetConnected;
    connectionInfo->datasourceConnectedToServer = false;
    connectionInfo->datasourceCloseReason = crUnknown;
  };
  switch (Kind()) {
    case stComPort:
      connectionInfo->PortName.Set(fSelectedComportName);
      resetStatus();
      worker_ = workers.StartComPort(connectionInfo);
      break;
    case stTCPServer: {
      // Without an incomingPort function the slot listens on 12892.
      const int32_t port = manager_.Services().incomingPort ? manager_.Services().incomingPort() : 12892;
      connectionInfo->Port = port;
      resetStatus();
      worker_ = workers.StartServer(connectionInfo, static_cast<uint16_t>(port));
      break;
    }
    case stTCPClient: {
      const std::string typed(TrimBlanks(edtTunnelKey.Text));
      // The key is applied again only when its trimmed text differs from the last applied one; an
      // empty key throws instead. Applying runs the key check with the interface alive, so the
      // mode and cancel flag are checked again after it.
      if (TrimBlanks(fJustAppliedTunnelKey) != typed) {
        if (typed.empty()) throw std::runtime_error(orv::TunnelTexts::tr("Нужно указать ключ туннеля"));
        btnApplyTunnelKeyClick(false);
        if (!WorkMode || manager_.StartCancelled()) return;
      }
      // An empty mode means no key check on this panel has succeeded yet.
      if (fSelectedTunnelMode.empty()) throw std::runtime_error(orv::TunnelTexts::tr("Ошибка конфигурации туннеля"));
      resetStatus();
      // The worker gets the key field as typed, not the trimmed text.
      worker_ = workers.StartSession(connectionInfo, edtTunnelKey.Text);
      break;
    }
  }
  // The status is redrawn through the panel's own notification, after the worker is stored.
  PostNotification(frameHandle_, WM_SLOT_STATUS);
}

void SlotPanel::StopWorker() {
  infoLabelsVisible = false;
  controlsEnabled = true;
  if (worker_) {
    worker_->Terminate();
    // The terminated worker is kept, not destroyed, so the next StartWorker can wait for it to
    // end.
    previous_ = std::move(worker_);
  }
  // The record's links to its worker are dropped here, as in the destructor.
  connectionInfo->cportThread.reset();
  connectionInfo->TCPserv.reset();
  connectionInfo->tcpClientThread.reset();
}

void SlotPanel::TunnelIsBeingDeleted() {
  // Only a COM port slot with an assigned pair has something to uninstall. Afterwards the hint is
  // marked as having no pair.
  if (Kind() != stComPort || tunnel_.fComportPairIdHint < 0) return;
  manager_.UninstallTunnelPair(tunnel_.fComportPairIdHint);
  tunnel_.fComportPairIdHint = kNoComportPairId;
}

void SlotPanel::btnApplyTunnelKeyClick(bool withSender) {
  TunnelServices& services = manager_.Services();
  const std::string key(TrimBlanks(edtTunnelKey.Text));
  // The check gets the current relay settings and a callback that keeps the interface alive while
  // it waits.
  const KeyCheckResult result =
      services.checkKey(key, services.relaySettings(), [&services] { services.dialogs->KeepAlive(); });
  if (manager_.StopRequested()) return;  // the program is stopping: the check's outcome is not used
  // This runs whatever the check returned.
  tunnel_.deleteNonTunnelConnections();
  if (!result.Success) {
    // A throwaway client record carries the close reason so that relayCloseReasonText can word it.
    const PConnectionInfo probe = NewConnection(stTCPClient, nullptr, 0);
    probe->orvCloseReason = result.CloseReason;
    const std::string reason = relayCloseReasonText(*probe).Text;
    // With a sender the reason is thrown to the caller. Without one it goes to onKeyNotConfirmed
    // when set, and nothing else about the slot changes.
    if (withSender) throw std::runtime_error(reason);
    if (manager_.onKeyNotConfirmed) manager_.onKeyNotConfirmed(tunnel_, result, reason);
    return;
  }
  // Interface id 0 needs nothing more, 1 adds a COM port slot to the tunnel, and anything above 1
  // throws before the key is stored.
  if (result.TunnelLocalInterfaceId > 1)
    throw std::runtime_error(
        orv::TunnelTexts::tr("Ошибка конфигурирования туннеля. Возможно нужно обновить Orvalis Tunnel"));
  if (result.TunnelLocalInterfaceId == 1) tunnel_.addSlot(stComPort);
  fSelectedTunnelMode = result.TunnelName;
  fJustAppliedTunnelKey = key;
  // Only the user's press saves; an apply called from StartWorker does not.
  if (withSender) manager_.btnSaveConfigClick();
}

void SlotPanel::btnDeleteClick() {
  for (const PHubInfo& hub : manager_.HubList) {
    if (!hub) continue;
    // The first hub that held the record ends the search. When none held it, nothing happens.
    if (RemoveSlot(*hub, connectionInfo.get())) {
      // Destruction is posted, not done here, so the object outlives this call and
      // HandleNotification destroys it later.
      PostNotification(frameHandle_, WM_PANEL_DELETE);
      tunnel_.DetachSlot(this);
      return;
    }
  }
}

void SlotPanel::HandleNotification(uint32_t message) {
  switch (message) {
    case WM_PANEL_DELETE:
      tunnel_.DestroyDetachedSlot(this);  // `this` is gone now
      return;
    case WM_SLOT_STATUS:
      StatusRedraw();
      return;
    case WM_SLOT_BYTES_READ:
    case WM_SLOT_BYTES_WRITTEN:
      // Both byte counters feed one text, so either notification rebuilds it.
      trafficText = TrafficText(*connectionInfo);
      return;
    default:
      return;
  }
}

void SlotPanel::StatusRedraw() {
  const SlotStatus status = SlotStatusRedraw(*connectionInfo);
  // The lamp always follows the status, but the text changes only when the kind has one, so a
  // server slot keeps its previous text.
  lamp = status.Status.LampIndex;
  if (status.TextChanged) {
    statusText = status.Status.Text;
    statusDrawn = true;
  }
  if (manager_.onSlotStatus) manager_.onSlotStatus(tunnel_, *this);
  AskAboutInterferingTunnel();
}

void SlotPanel::AskAboutInterferingTunnel() {
  TConnection& slot = *connectionInfo;
  // Only a client slot that is waiting for this dialog and not already showing one gets it.
  // dialogPresentNow is set during the dialog, so a redraw that runs inside it does not ask again.
  if (slot.SlotType != stTCPClient || !slot.waitDialog || slot.dialogPresentNow) return;
  if (slot.datasourceChannelState != dcsClosed) return;
  const TDatasourceCloseReason reason = slot.datasourceCloseReason;
  if (reason != crClosedDueToOpenErrorDueToInterferedTunnel &&
      reason != crClosedDueToOpenErrorDueToMultipleInterferedTunnels && reason != crClosedDueToInterferedTunnel)
    return;
  slot.dialogPresentNow = true;
  UserDialogs& dialogs = *manager_.Services().dialogs;
  // A tunnel closed by a newer one only shows the drawn status as an error. An open refused by
  // other tunnels asks instead: yes sets forceTunnelSetup, and cancel opens the configuration.
  if (reason == crClosedDueToInterferedTunnel) {
    dialogs.ShowError(statusText);
  } else {
    const PHubInfo hub = slot.Hub();
    const std::string question =
        InterferingTunnelQuestion(hub ? hub->hubId.load() : 0, slot.datasourceChannelStateExtendedString.Get());
    if (dialogs.AskYesCancel(question))
      slot.forceTunnelSetup = true;
    else
      manager_.btnConfigClick();
  }
  slot.dialogPresentNow = false;
  // Cleared after either outcome, so the question is not asked again until waitDialog is set anew.
  slot.waitDialog = false;
}

}  // namespace orv
