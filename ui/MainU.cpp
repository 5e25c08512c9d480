#include "ui/MainU.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <set>

#include "base/program_version.h"
#include "base/stop_request.h"
#include "base/text_codec.h"
#include "core/live_workers.h"
#include "core/trafficMonU.h"
#include "ui/IMEIfirewallU.h"
#include "ui/application_setup.h"
#include "ui/device_change_watch.h"
#include "ui/frame_list.h"
#include "ui/hubFrame.h"
#include "ui/program_icon.h"
#include "ui/relay_settings_dialog.h"
#include "ui/traffic_monitor.h"

namespace orv {
namespace {

constexpr int kClientWidth = 793;
constexpr int kButtonBarHeight = 68;
constexpr int kSpacerHeight = 12;  // above the first tunnel

QPushButton* NewButton(const QString& name, const QString& text, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(name);
  button->setMinimumWidth(150);
  return button;
}

QAction* NewAction(const QString& name, const QString& text, QMenu* menu) {
  QAction* action = menu->addAction(text);
  action->setObjectName(name);
  return action;
}

}  // namespace

bool IsOKey(const QKeyEvent& key, const QString& platform) {
  if (key.key() == Qt::Key_O) return true;
  if (platform == QLatin1String("windows"))
    return key.nativeVirtualKey() == 0x4F || key.nativeScanCode() == 0x18;  // VK_O; the O key's scan code
  if (platform == QLatin1String("xcb") || platform.startsWith(QLatin1String("wayland")))
    return key.nativeScanCode() == 32;  // the O key's keycode (evdev 24 + 8)
  return false;
}

TfrmOrvalisTunnel::TfrmOrvalisTunnel(WindowServices services)
    : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                           Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      services_(std::move(services)),
      TrayIcon1_(new QSystemTrayIcon(this)) {
  setObjectName(QStringLiteral("frmOrvalisTunnel"));
  setWindowTitle(QStringLiteral("Orvalis tunnel"));
  setWindowIcon(ProgramIcon());
  dialogs_.SetParent(this);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(5, 5, 5, 5);
  column->setSpacing(0);

  gbConnections_ = new QScrollArea(this);
  gbConnections_->setObjectName(QStringLiteral("gbConnections"));
  gbConnections_->setFrameShape(QFrame::NoFrame);
  gbConnections_->setWidgetResizable(true);
  gbConnections_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  tunnelList_ = new QWidget(gbConnections_);
  tunnelColumn_ = new QVBoxLayout(tunnelList_);
  tunnelColumn_->setContentsMargins(0, kSpacerHeight, 0, 0);
  tunnelColumn_->setSpacing(10);
  lblEmptyHint = new QLabel(
      tr("Здесь появятся ваши туннели. Нажмите «Добавить туннель» и введите ключ туннеля от вашего сервиса."),
      tunnelList_);
  lblEmptyHint->setObjectName(QStringLiteral("lblEmptyHint"));
  lblEmptyHint->setWordWrap(true);
  lblEmptyHint->setTextFormat(Qt::PlainText);
  lblEmptyHint->setAlignment(Qt::AlignCenter);
  lblEmptyHint->setMinimumHeight(lblEmptyHint->fontMetrics().lineSpacing() * 3);
  lblEmptyHint->setFocusPolicy(Qt::NoFocus);  // read out by a screen reader; the first Tab goes to the buttons
  tunnelColumn_->addWidget(lblEmptyHint);
  tunnelColumn_->addStretch();
  gbConnections_->setWidget(tunnelList_);
  column->addWidget(gbConnections_);

  auto* Panel1 = new QWidget(this);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setFixedHeight(kButtonBarHeight);
  auto* bar = new QGridLayout(Panel1);
  bar->setContentsMargins(0, 4, 0, 0);
  btnAddTunnel = NewButton(QStringLiteral("btnAddTunnel"), tr("Добавить туннель"), Panel1);
  btnConfig = NewButton(QStringLiteral("btnConfig"), tr("Конфигурировать"), Panel1);
  btnApply = NewButton(QStringLiteral("btnApply"), tr("Начать работу"), Panel1);
  btnSettings = NewButton(QStringLiteral("btnSettings"), tr("Настройки"), Panel1);
  mnuSettings = new QMenu(btnSettings);
  mnuSettings->setObjectName(QStringLiteral("mnuSettings"));
  actRelayServer = NewAction(QStringLiteral("actRelayServer"), tr("Сервер…"), mnuSettings);
  QMenu* mnuLanguage = mnuSettings->addMenu(tr("Язык (Language)"));
  mnuLanguage->setObjectName(QStringLiteral("mnuLanguage"));
  actRussian = NewAction(QStringLiteral("actRussian"), QStringLiteral("Русский"), mnuLanguage);
  actEnglish = NewAction(QStringLiteral("actEnglish"), QStringLiteral("English"), mnuLanguage);
  for (QAction* language : {actRussian, actEnglish}) language->setCheckable(true);
  mnuSettings->addSeparator();
  actAbout = NewAction(QStringLiteral("actAbout"), tr("О программе"), mnuSettings);
  btnSettings->setMenu(mnuSettings);
  // Tab follows the bar as it is drawn: the upper row, then the lower one from the left.
  setTabOrder(btnAddTunnel, btnSettings);
  setTabOrder(btnSettings, btnConfig);
  setTabOrder(btnConfig, btnApply);
  bar->setColumnStretch(0, 1);
  bar->addWidget(btnAddTunnel, 0, 3);
  bar->addWidget(btnSettings, 1, 1);
  bar->addWidget(btnConfig, 1, 2);
  bar->addWidget(btnApply, 1, 3);
  column->addWidget(Panel1);
  connect(btnAddTunnel, &QPushButton::clicked, this, &TfrmOrvalisTunnel::btnAddTunnelClick);
  connect(btnApply, &QPushButton::clicked, this, &TfrmOrvalisTunnel::btnApplyClick);
  connect(btnConfig, &QPushButton::clicked, this, &TfrmOrvalisTunnel::btnConfigClick);
  connect(actRelayServer, &QAction::triggered, this, &TfrmOrvalisTunnel::ShowRelaySettings);
  connect(actAbout, &QAction::triggered, this, &TfrmOrvalisTunnel::ShowAbout);
  connect(actRussian, &QAction::triggered, this, [this] { ChooseLanguage(kRussian); });
  connect(actEnglish, &QAction::triggered, this, [this] { ChooseLanguage(kEnglish); });
  connect(mnuSettings, &QMenu::aboutToShow, this, [this] {
    QString saved = kRussian;
    try {
      if (services_.openSettings) saved = SavedLanguage(*services_.openSettings(false));
    } catch (const std::exception&) {
    }
    actRussian->setChecked(saved == kRussian);
    actEnglish->setChecked(saved == kEnglish);
  });

  TrayIcon1_->setObjectName(QStringLiteral("TrayIcon1"));
  TrayIcon1_->setIcon(ProgramIcon());
  TrayIcon1_->setToolTip(QStringLiteral("Orvalis Tunnel"));
  connect(TrayIcon1_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::DoubleClick) TrayIcon1DblClick();
  });
  mnuTray = new QMenu(this);
  mnuTray->setObjectName(QStringLiteral("mnuTray"));
  actTrayOpen = NewAction(QStringLiteral("actTrayOpen"), tr("Открыть окно"), mnuTray);
  actTrayMonitor = NewAction(QStringLiteral("actTrayMonitor"), tr("Монитор трафика"), mnuTray);
  actTrayMonitor->setCheckable(true);
  mnuTray->addSeparator();
  actTrayQuit = NewAction(QStringLiteral("actTrayQuit"), tr("Выход"), mnuTray);
  connect(actTrayOpen, &QAction::triggered, this, &TfrmOrvalisTunnel::TrayIcon1DblClick);
  connect(actTrayMonitor, &QAction::triggered, this, &TfrmOrvalisTunnel::ToggleTrafficMonitor);
  // As closing the window does: every tunnel stops and the program ends.
  connect(actTrayQuit, &QAction::triggered, this, &QWidget::close);
  connect(mnuTray, &QMenu::aboutToShow, this, [this] { actTrayMonitor->setChecked(monitor_ && LogEnabled); });
  TrayIcon1_->setContextMenu(mnuTray);

  fitAgain_.setSingleShot(true);
  fitAgain_.setInterval(0);
  connect(&fitAgain_, &QTimer::timeout, this, &TfrmOrvalisTunnel::FitToContents);
  refreshComportNames_.setSingleShot(true);
  refreshComportNames_.setInterval(services_.refreshDelayMs);
  connect(&refreshComportNames_, &QTimer::timeout, this, &TfrmOrvalisTunnel::refreshComportNamesTimer);
  deviceWatch_ = WatchDeviceChanges(this, services_.pairWatchFolder, [this] { DeviceChanged(); });

  TunnelServices tunnelServices;
  tunnelServices.dialogs = &dialogs_;
  tunnelServices.pairs = services_.pairs;
  tunnelServices.workers = services_.workers;
  tunnelServices.router = &router_;
  tunnelServices.openSettings = services_.openSettings;
  tunnelServices.relaySettings = services_.relaySettings;
  tunnelServices.checkKey = services_.checkKey;
  tunnelServices.incomingPort = [this] {
    return store_ ? store_->IncomingPort() : ConnectionSettingsStore::kDefaultIncomingPort;
  };
  tunnelServices.timings = services_.tunnelTimings;
  tunnelServices.stopRequested = services_.stopRequested;
  manager_ = std::make_unique<TunnelManager>(std::move(tunnelServices));
  // The status text is drawn before the interfering-tunnel question that may follow it.
  manager_->onSlotStatus = [this](const TunnelPanel& tunnel, const SlotPanel&) {
    if (TfrmConnection* frame = TunnelFrame(tunnel.FrameHandle()); frame && frame->Sync(tunnel)) Refit();
  };
  pump_.onDispatchDue = [this] { DispatchNotifications(); };
  SetNotificationSink(&pump_);
  qApp->installEventFilter(this);

  // Configuration mode until the first show has loaded the tunnels.
  SyncView();
  FitToContents();
}

TfrmOrvalisTunnel::~TfrmOrvalisTunnel() {
  qApp->removeEventFilter(this);
  if (!workEnded_) EndWork(kWorkerExitWait);
  SetNotificationSink(nullptr);
  if (monitor_) TrafficMonitorHandle = 0;
}

void TfrmOrvalisTunnel::SetTrafficMonitor(TfrmTrafficMonitor* monitor) {
  monitor_ = monitor;
  if (monitor_ && services_.openSettings) monitor_->SetSettings(services_.openSettings);
  TrafficMonitorHandle = router_.Register([this](uint32_t message) {
    if (message == WM_LOG_PENDING && monitor_) monitor_->ShowPendingLines();
  });
}

void TfrmOrvalisTunnel::SetConnectionSettingsDialog(TfrmIMEIFirewall* dialog) { firewall_ = dialog; }

void TfrmOrvalisTunnel::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (fSettingsLoaded_) return;  // a restore from the tray loads nothing
  fSettingsLoaded_ = true;
  // After the window is on screen, so that the checks' messages have it as their owner.
  QTimer::singleShot(0, this, &TfrmOrvalisTunnel::FormShow);
}

void TfrmOrvalisTunnel::FormShow() {
  RunAction([this] {
    generalSettings_ =
        services_.readGeneralSettings ? services_.readGeneralSettings() : std::make_unique<TGeneralSettings>();
    store_ = std::make_unique<ConnectionSettingsStore>(*generalSettings_);
    if (firewall_) firewall_->Attach(store_.get(), services_.openSettings, &dialogs_);
    manager_->FirstShow();
  });
}

bool TfrmOrvalisTunnel::RunAction(const std::function<void()>& action) {
  if (actionDepth_ > 0 || !manager_) return false;  // one action at a time, also during its waits
  ++actionDepth_;
  try {
    action();
  } catch (const std::exception& error) {
    dialogs_.ShowError(error.what());
  } catch (...) {
    dialogs_.ShowError(tr("Неизвестная ошибка").toStdString());
  }
  --actionDepth_;
  SyncView();
  if (router_.Pending()) pump_.Schedule();  // deletions held back while it ran, or posts behind a failed one
  if (closePending_) QTimer::singleShot(0, this, &QWidget::close);
  return true;
}

void TfrmOrvalisTunnel::DispatchNotifications() {
  if (!manager_) return;
  if (actionDepth_ > 0) {
    // Inside an action's wait or a message box: redraws go on, no panel is destroyed under its handler.
    router_.Dispatch(true);
    SyncView();
    return;
  }
  // The handlers run as an action does: one at a time, an error shown in an error box.
  RunAction([this] { router_.Dispatch(false); });
}

void TfrmOrvalisTunnel::btnAddTunnelClick() {
  RunAction([this] { manager_->AddTunnel(); });
}

void TfrmOrvalisTunnel::btnApplyClick() {
  RunAction([this] { manager_->btnApplyClick(); });
}

void TfrmOrvalisTunnel::btnConfigClick() {
  RunAction([this] { manager_->btnConfigClick(); });
}

void TfrmOrvalisTunnel::ToggleTrafficMonitor() {
  if (!monitor_) return;
  const bool show = !LogEnabled;
  LogEnabled = show;
  if (show) {
    monitor_->show();
    monitor_->raise();
    monitor_->ShowPendingLines();
  } else {
    monitor_->hide();
  }
}

bool TfrmOrvalisTunnel::eventFilter(QObject* watched, QEvent* event) {
  // The window sees Ctrl+O before its controls, whatever has the focus; other modifiers do not matter.
  // Only events for widgets are looked at: other objects get events posted from other threads.
  if (watched->isWidgetType() && event->type() == QEvent::KeyPress &&
      static_cast<QWidget*>(watched)->window() == this) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if ((key->modifiers() & Qt::ControlModifier) &&
        IsOKey(*key, services_.keyPlatform.isEmpty() ? QGuiApplication::platformName() : services_.keyPlatform) &&
        !key->isAutoRepeat()) {
      ToggleTrafficMonitor();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void TfrmOrvalisTunnel::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() != QEvent::WindowStateChange || !(windowState() & Qt::WindowMinimized)) return;
  const bool tray = services_.trayAvailable ? services_.trayAvailable() : QSystemTrayIcon::isSystemTrayAvailable();
  if (!tray) return;  // without a notification area the window minimises as usual
  // Hidden into the notification area: no taskbar button while minimised.
  QTimer::singleShot(0, this, [this] {
    if (!(windowState() & Qt::WindowMinimized)) return;
    hide();
    TrayIcon1_->show();
  });
}

void TfrmOrvalisTunnel::TrayIcon1DblClick() {
  TrayIcon1_->hide();
  show();
  setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  Restack();
  raise();
  activateWindow();
}

void TfrmOrvalisTunnel::Restack() { FitToContents(); }

void TfrmOrvalisTunnel::ShowRelaySettings() {
  if (!actRelayServer->isEnabled() || !services_.openSettings) return;  // the service is changed between runs
  RunAction([this] {
    TfrmRelaySettings dialog(services_.openSettings, this);
    dialog.Load();
    dialog.exec();
  });
}

void TfrmOrvalisTunnel::ShowAbout() {
  QString settingsPath;
  try {
    if (services_.openSettings)
      settingsPath = QString::fromStdString(PathUtf8(services_.openSettings(false)->FileName()));
  } catch (const std::exception& error) {
    settingsPath = QString::fromStdString(error.what());
  }
  if (settingsPath.isEmpty()) settingsPath = tr("не найден");
  const QString pairs = services_.pairWatchFolder.empty() ? tr("пары com0com (диспетчер устройств)")
                                                          : QString::fromStdString(PathUtf8(services_.pairWatchFolder));
  const QString text =
      tr("Orvalis Tunnel %1\n\nФайл настроек: %2\nПары портов: %3\nQt %4")
          .arg(QString::fromUtf8(kProgramVersion.data(), static_cast<qsizetype>(kProgramVersion.size())), settingsPath,
               pairs, QString::fromLatin1(qVersion()));
  QMessageBox box(QMessageBox::Information, tr("О программе"), text, QMessageBox::Ok, this);
  box.setObjectName(QStringLiteral("aboutBox"));
  box.setIconPixmap(ProgramIcon().pixmap(48, 48));
  box.setTextFormat(Qt::PlainText);  // paths are shown as they are
  box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  box.exec();
}

void TfrmOrvalisTunnel::ChooseLanguage(const QString& language) {
  RunAction([this, &language] {
    if (!services_.openSettings) return;
    services_.openSettings(true)->WriteString(kWindowSection, kLanguageKey, language.toStdString());
    dialogs_.ShowInformation(language == kEnglish ? "The window will speak English from the next start of the program."
                                                  : "Окно будет говорить по-русски со следующего запуска программы.");
  });
}

void TfrmOrvalisTunnel::DeviceChanged() { refreshComportNames_.start(); }

void TfrmOrvalisTunnel::refreshComportNamesTimer() {
  refreshComportNames_.stop();
  if (!manager_ || !manager_->hasSomeComportConfigured() || !services_.refreshPairs) return;
  try {
    services_.refreshPairs(invoker_, [this](TC0cPortsHandler& pairs) {
      if (!manager_) return;
      manager_->receiveComportPairs(pairs);
      SyncView();
    });
  } catch (const std::exception& error) {
    WriteLog(std::string("The port pairs could not be refreshed: ") + error.what());
  }
}

void TfrmOrvalisTunnel::closeEvent(QCloseEvent* event) {
  if (actionDepth_ > 0) {
    closePending_ = true;  // closed once the running action or its box has ended
    event->ignore();
    return;
  }
  closePending_ = false;
  try {
    if (manager_ && manager_->Working()) manager_->btnConfigClick();
  } catch (const std::exception& error) {
    WriteLog(std::string("Stopping work at close: ") + error.what());  // EndWork stops the rest
  }
  TrayIcon1_->hide();
  if (monitor_) monitor_->hide();
  if (firewall_) firewall_->hide();
  event->accept();
  QCoreApplication::quit();
}

bool TfrmOrvalisTunnel::EndWork(std::chrono::milliseconds timeout) {
  workEnded_ = true;
  refreshComportNames_.stop();
  deviceWatch_.reset();
  manager_.reset();  // stops every tunnel and lets go of the records
  invoker_.Stop();   // a refresher waiting for this thread gives up
  return EndAllWorkers(timeout);
}

void TfrmOrvalisTunnel::WatchStopRequests(int descriptor) {
  stopRequests_.reset();
  if (descriptor < 0) return;
  stopRequests_ = std::make_unique<QSocketNotifier>(descriptor, QSocketNotifier::Read);
  connect(stopRequests_.get(), &QSocketNotifier::activated, this, [this] {
    DrainStopRequests();  // else the descriptor stays readable and wakes the loop at every turn
    close();
  });
}

TunnelPanel* TfrmOrvalisTunnel::FindTunnel(uint32_t tunnelHandle) const {
  if (!manager_) return nullptr;
  for (const auto& tunnel : manager_->Tunnels())
    if (tunnel->FrameHandle() == tunnelHandle) return tunnel.get();
  return nullptr;
}

SlotPanel* TfrmOrvalisTunnel::FindSlot(uint32_t tunnelHandle, uint32_t slotHandle) const {
  const TunnelPanel* tunnel = FindTunnel(tunnelHandle);
  if (!tunnel) return nullptr;
  for (const auto& slot : tunnel->Slots())
    if (slot->FrameHandle() == slotHandle) return slot.get();
  return nullptr;
}

TfrmConnection* TfrmOrvalisTunnel::TunnelFrame(uint32_t tunnelHandle) const {
  const auto found = tunnelFrames_.find(tunnelHandle);
  return found == tunnelFrames_.end() ? nullptr : found->second;
}

void TfrmOrvalisTunnel::SyncView() {
  if (!manager_) return;
  bool resized = false;
  std::set<uint32_t> present;
  for (const auto& tunnel : manager_->Tunnels()) {
    present.insert(tunnel->FrameHandle());
    TfrmConnection*& frame = tunnelFrames_[tunnel->FrameHandle()];
    if (!frame) {
      // Tunnels only ever join at the end: the list stays in creation order.
      frame = new TfrmConnection(*this, *tunnel, tunnelList_);
      tunnelColumn_->insertWidget(tunnelColumn_->count() - 1, frame);
      frame->show();  // now, so that the size below counts it
      resized = true;
    }
    resized |= frame->Sync(*tunnel);
  }
  // The list shrinks at once; a panel itself goes when the event loop is back at its top.
  resized |= DropGoneFrames(tunnelFrames_, present, *tunnelColumn_);
  const bool working = manager_->Working();
  btnAddTunnel->setVisible(!working);
  btnConfig->setEnabled(working);
  btnApply->setEnabled(!working);
  actRelayServer->setEnabled(!working);
  const bool empty = manager_->Tunnels().empty();
  if (lblEmptyHint->isVisibleTo(tunnelList_) != empty) {
    lblEmptyHint->setVisible(empty);
    resized = true;
  }
  // Measuring the list is the costly part of a redraw: only when a panel came, went or rewrapped.
  if (resized) Refit();
}

void TfrmOrvalisTunnel::Refit() {
  FitToContents();
  // A text that rewraps settles its height only once its label has been laid out at its new size:
  // measured again on the next turn of the loop (one turn for any number of changes).
  fitAgain_.start();
}

void TfrmOrvalisTunnel::FitToContents() {
  setFixedWidth(kClientWidth);
  // Texts just changed inside the panels: their layouts must be current before the list is measured.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  tunnelColumn_->activate();
  // Wrapped status texts need the height at the list's real width, not the plain size hint.
  // Measured as if the scroll bar were there: a list that fits at that width fits without it.
  const int listWidth = kClientWidth - layout()->contentsMargins().left() - layout()->contentsMargins().right() -
                        gbConnections_->verticalScrollBar()->sizeHint().width();
  int listHeight = tunnelList_->sizeHint().height();
  if (tunnelList_->hasHeightForWidth()) listHeight = qMax(listHeight, tunnelList_->heightForWidth(listWidth));
  int limit = 600;
  if (const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen())
    limit = qMax(200, screen->availableGeometry().height() - kButtonBarHeight - 120);
  const int wanted = qMin(listHeight, limit);
  if (gbConnections_->height() == wanted && gbConnections_->minimumHeight() == wanted) return;
  gbConnections_->setFixedHeight(wanted);
  layout()->activate();
  setFixedHeight(sizeHint().height());
}

}  // namespace orv
