#pragma once
// The main window: the tunnel list, "Добавить туннель", "Конфигурировать", "Начать работу", the
// "Настройки" menu (relay service, language, about), the tray icon and its menu, Ctrl+O for the traffic
// monitor and the pair refresh after device changes. It owns the
// tunnels' objects (TunnelManager) and draws them; every user action runs through RunAction, which
// takes one action at a time and shows an error that escapes it in an error box.
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "pairs/ports_refresher.h"
#include "settings/general_settings.h"
#include "tunnels/connection_settings.h"
#include "tunnels/tunnel_manager.h"
#include "ui/main_thread_invoker.h"
#include "ui/notification_pump.h"
#include "ui/qt_user_dialogs.h"

class QAction;
class QKeyEvent;
class QLabel;
class QMenu;
class QPushButton;
class QScrollArea;
class QSocketNotifier;
class QSystemTrayIcon;
class QVBoxLayout;

namespace orv {

class DeviceChangeWatch;
class TfrmConnection;
class TfrmIMEIFirewall;
class TfrmTrafficMonitor;

// What the window works with; the program gives the real ones, tests give fakes.
struct WindowServices {
  PairAccess* pairs = nullptr;
  WorkerFactory* workers = nullptr;
  std::function<std::unique_ptr<IniFile>(bool create)> openSettings;
  std::function<RelaySettings()> relaySettings;
  // The key check; empty: the real one.
  std::function<KeyCheckResult(std::string_view, const RelaySettings&, const std::function<void()>&)> checkKey;
  // GeneralSettings as read at the first show.
  std::function<std::unique_ptr<TGeneralSettings>()> readGeneralSettings;
  // Starts a background rescan of the pairs that hands its inventory to `receive` through `mainThread`.
  std::function<void(MainThreadInvoker& mainThread, TReceiveComportPairs receive)> refreshPairs;
  // Where pairs come and go when the system sends no device-change message (Linux); empty: none.
  std::filesystem::path pairWatchFolder;
  // Whether the desktop has a notification area; empty: ask Qt.
  std::function<bool()> trayAvailable;
  // True once the program was asked to stop (SIGTERM, SIGINT): a running key check or start ends early.
  std::function<bool()> stopRequested;
  TunnelTimings tunnelTimings;
  int refreshDelayMs = 1000;  // the one-shot refresh after the last of a burst of device changes
  // The platform whose native key codes the key events carry; empty: the one Qt runs on.
  QString keyPlatform;
};

// The O key by its place on the keyboard as `platform` (Qt's platform name) reports it, whatever letter
// the active layout gives it: with a Russian layout the key gives "щ", and Ctrl+O must work for a user
// typing Russian too.
bool IsOKey(const QKeyEvent& key, const QString& platform);

class TfrmOrvalisTunnel : public QWidget {
  Q_OBJECT

 public:
  explicit TfrmOrvalisTunnel(WindowServices services);
  ~TfrmOrvalisTunnel() override;

  // The other two windows, created after this one.
  void SetTrafficMonitor(TfrmTrafficMonitor* monitor);
  void SetConnectionSettingsDialog(TfrmIMEIFirewall* dialog);

  // --- The user's actions (what the buttons, keys and tray icon do) ----------------------------
  void btnAddTunnelClick();
  void btnApplyClick();
  void btnConfigClick();
  void ToggleTrafficMonitor();
  void TrayIcon1DblClick();
  // "Сервер…": the relay service's address and initial key (configuration mode only).
  void ShowRelaySettings();
  // "О программе": version, where the settings and the pairs are, Qt's version.
  void ShowAbout();
  // The language of the next start ("ru", "en"), saved in the settings file.
  void ChooseLanguage(const QString& language);
  // The system's device-change message: the refresh runs refreshDelayMs after the last one.
  void DeviceChanged();
  void refreshComportNamesTimer();

  // Runs `action` as the handler of a user action: refused (false) while another action or one of
  // its waits runs; an error it raises is shown in an error box. The window is redrawn afterwards.
  bool RunAction(const std::function<void()>& action);

  // At exit: stops work, lets go of the tunnels and waits up to `timeout` for every worker.
  bool EndWork(std::chrono::milliseconds timeout);

  // Closes the window, as the user would, when `descriptor` (StopRequestDescriptor) becomes readable;
  // during an action or its message box the close follows once that has ended.
  void WatchStopRequests(int descriptor);
  // A close was asked for while an action ran; it follows when the action ends.
  bool ClosePending() const { return closePending_; }

  TunnelManager* Manager() const { return manager_.get(); }
  TunnelPanel* FindTunnel(uint32_t tunnelHandle) const;
  SlotPanel* FindSlot(uint32_t tunnelHandle, uint32_t slotHandle) const;
  TfrmConnection* TunnelFrame(uint32_t tunnelHandle) const;
  ConnectionSettingsStore* ConnectionSettings() const { return store_.get(); }
  QSystemTrayIcon* TrayIcon() const { return TrayIcon1_; }
  QTimer& RefreshTimer() { return refreshComportNames_; }
  bool SettingsLoaded() const { return fSettingsLoaded_; }

  QPushButton* btnAddTunnel;
  QPushButton* btnConfig;
  QPushButton* btnApply;
  QPushButton* btnSettings;  // opens mnuSettings
  QMenu* mnuSettings;
  QAction* actRelayServer;
  QAction* actRussian;
  QAction* actEnglish;
  QAction* actAbout;
  QLabel* lblEmptyHint;  // what to do, while there is no tunnel
  QMenu* mnuTray;
  QAction* actTrayOpen;
  QAction* actTrayMonitor;
  QAction* actTrayQuit;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void FormShow();
  void DispatchNotifications();
  void SyncView();
  void FitToContents();
  void Refit();  // now and once more on the next turn of the loop
  void Restack();

  WindowServices services_;
  QtUserDialogs dialogs_;
  NotificationRouter router_;
  NotificationPump pump_{router_};
  QtMainThreadInvoker invoker_;
  std::unique_ptr<TunnelManager> manager_;
  std::unique_ptr<TGeneralSettings> generalSettings_;
  std::unique_ptr<ConnectionSettingsStore> store_;
  std::unique_ptr<DeviceChangeWatch> deviceWatch_;
  QPointer<TfrmTrafficMonitor> monitor_;
  QPointer<TfrmIMEIFirewall> firewall_;
  QSystemTrayIcon* TrayIcon1_;
  QTimer refreshComportNames_;
  std::unique_ptr<QSocketNotifier> stopRequests_;
  QTimer fitAgain_;
  QScrollArea* gbConnections_;
  QWidget* tunnelList_;
  QVBoxLayout* tunnelColumn_;
  std::map<uint32_t, TfrmConnection*> tunnelFrames_;
  bool fSettingsLoaded_ = false;
  int actionDepth_ = 0;  // user actions and notification handlers running (nested waits included)
  bool closePending_ = false;
  bool workEnded_ = false;
};

}  // namespace orv
