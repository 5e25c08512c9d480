// The main window, its tunnel and slot panels, the tray, Ctrl+O and the device-change refresh, over
// the tunnel fakes on the offscreen platform.
#include <unistd.h>
#include <QAccessible>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QSystemTrayIcon>

#include <cerrno>
#include <csignal>
#include <fstream>

#include "base/stop_request.h"
#include "core/notifications.h"
#include "ui/state_lamp.h"
#include "window_fixture.h"

namespace orv::test {
namespace {

TEST_F(WindowTest, AFirstStartWithoutSettingsShowsAnEmptyListInConfigurationModeAndNoMessage) {
  TfrmOrvalisTunnel& main = Open();
  EXPECT_TRUE(main.Manager()->Tunnels().empty());
  EXPECT_TRUE(boxes.texts.empty());
  EXPECT_TRUE(main.btnAddTunnel->isVisible());
  EXPECT_TRUE(main.btnApply->isEnabled());
  EXPECT_FALSE(main.btnConfig->isEnabled());
  EXPECT_EQ(main.windowTitle(), QStringLiteral("Orvalis tunnel"));
  EXPECT_EQ(main.width(), 793);
}

TEST_F(WindowTest, SavedTunnelsStartByThemselvesAndAreDrawnInWorkMode) {
  SaveAppliedTunnels({"ONE", "TWO"});
  TfrmOrvalisTunnel& main = Open();
  ASSERT_TRUE(main.Manager()->Working());
  EXPECT_TRUE(boxes.texts.empty());
  EXPECT_FALSE(main.btnAddTunnel->isVisible());
  EXPECT_FALSE(main.btnApply->isEnabled());
  EXPECT_TRUE(main.btnConfig->isEnabled());
  const std::vector<TfrmConnection*> frames = TunnelFrames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]->lblTunnelName->text(), QStringLiteral("Туннель: 1"));
  EXPECT_EQ(frames[1]->lblTunnelName->text(), QStringLiteral("Туннель: 2"));
  EXPECT_FALSE(frames[0]->btnDeleteTunnel->isEnabled());
  // Oldest slot first, each drawn in work mode.
  const TunnelPanel& tunnel = *main.Manager()->Tunnels()[0];
  ASSERT_EQ(tunnel.Slots().size(), 2u);
  TfrmConnectionItemFrame* client = SlotFrame(tunnel, *tunnel.Slots()[0]);
  TfrmConnectionItemFrame* com = SlotFrame(tunnel, *tunnel.Slots()[1]);
  ASSERT_TRUE(client && com);
  EXPECT_EQ(client->lblSlotType->text(), QStringLiteral("Туннель"));
  EXPECT_EQ(com->lblSlotType->text(), QStringLiteral("Ком-порт"));
  EXPECT_LT(client->y(), com->y());
  EXPECT_TRUE(client->lblTrafficInfo->isVisible());
  EXPECT_FALSE(client->PageControl1->isEnabled());
  EXPECT_EQ(com->lblSelectedComport->text(), QStringLiteral("COM10"));

  main.btnConfig->click();
  EXPECT_FALSE(main.Manager()->Working());
  EXPECT_TRUE(main.btnAddTunnel->isVisible());
  EXPECT_TRUE(client->PageControl1->isEnabled());
  EXPECT_FALSE(client->lblTrafficInfo->isVisible());
}

TEST_F(WindowTest, ATunnelThatCannotStartShowsItsMessageOnceAndWorkStaysOff) {
  SaveAppliedTunnels({"ONE"});
  parts.pairs.pairs.clear();  // the saved pair is gone: no local COM port
  TfrmOrvalisTunnel& main = Open();
  EXPECT_FALSE(main.Manager()->Working());
  EXPECT_EQ(boxes.texts, std::vector<std::string>{"Не создан локальный COM-порт"});
  EXPECT_TRUE(main.btnApply->isEnabled());
  EXPECT_EQ(TunnelFrames().size(), 1u);
}

TEST_F(WindowTest, AddingTwoTunnelsSavesTwoEmptyKeysAndDrawsAClientSlotEach) {
  TfrmOrvalisTunnel& main = Open();
  const int heightBefore = main.height();
  main.btnAddTunnel->click();
  main.btnAddTunnel->click();
  ASSERT_EQ(TunnelFrames().size(), 2u);
  EXPECT_EQ(Stored("Connection0Tunnel"), "");
  EXPECT_EQ(Stored("Connection1Tunnel"), "");
  EXPECT_EQ(Stored("Connection2Tunnel"), "<none>");
  EXPECT_GT(main.height(), heightBefore);  // the window grows with its list
  for (const auto& tunnel : main.Manager()->Tunnels()) {
    ASSERT_EQ(tunnel->Slots().size(), 1u);
    TfrmConnectionItemFrame* client = SlotFrame(*tunnel, *tunnel->Slots()[0]);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->lblTunnelInfo->text(), QStringLiteral("Информация о подключении:"));
  }
  EXPECT_EQ(TunnelFrames()[0]->lblTunnelName->text(), QStringLiteral("Туннель:"));
}

TEST_F(WindowTest, AKeyTypedAndAppliedAddsTheComPortSlotAndARefusedKeyShowsWhy) {
  TfrmOrvalisTunnel& main = Open();
  main.btnAddTunnel->click();
  TunnelPanel& tunnel = *main.Manager()->Tunnels()[0];
  TfrmConnectionItemFrame* client = SlotFrame(tunnel, *tunnel.ClientSlot());
  ASSERT_TRUE(client);
  EXPECT_EQ(client->edtTunnelKey->echoMode(), QLineEdit::PasswordEchoOnEdit);

  client->edtTunnelKey->setText(QStringLiteral("WRONG"));
  emit client->edtTunnelKey->textEdited(QStringLiteral("WRONG"));
  client->btnApplyTunnelKey->click();
  EXPECT_EQ(boxes.texts, std::vector<std::string>{"Ошибка в ключе туннеля"});
  EXPECT_EQ(tunnel.Slots().size(), 1u);

  parts.keys.Accept("GOOD", 1);
  client->edtTunnelKey->setText(QStringLiteral(" GOOD "));
  emit client->edtTunnelKey->textEdited(QStringLiteral(" GOOD "));
  client->btnApplyTunnelKey->click();
  ASSERT_EQ(tunnel.Slots().size(), 2u);
  TfrmConnectionItemFrame* com = SlotFrame(tunnel, *tunnel.Slots()[1]);
  ASSERT_TRUE(com);
  EXPECT_EQ(com->lblSelectedComport->text(), QStringLiteral("COM10"));
#ifndef _WIN32
  // The path a program opens on Linux stands next to the COM name.
  EXPECT_TRUE(com->edtPortPath->isVisible());
  EXPECT_TRUE(com->edtPortPath->text().endsWith(QStringLiteral("/dev/COM10")));
#endif
  EXPECT_EQ(boxes.texts.size(), 1u);
}

TEST_F(WindowTest, CtrlOWithAnyOtherModifiersTogglesTheTrafficMonitorAndOAloneDoesNot) {
  TfrmOrvalisTunnel& main = Open();
  struct Case {
    const char* name;
    Qt::KeyboardModifiers modifiers;
    bool toggles;
  };
  const Case cases[] = {
      {"Ctrl+O", Qt::ControlModifier, true},
      {"Ctrl+Shift+O", Qt::ControlModifier | Qt::ShiftModifier, true},
      {"Ctrl+Alt+O", Qt::ControlModifier | Qt::AltModifier, true},
      {"O", Qt::NoModifier, false},
      {"Shift+O", Qt::ShiftModifier, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool before = LogEnabled;
    // Sent to a control inside the window: the window sees it first.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_O, c.modifiers);
    QCoreApplication::sendEvent(main.btnApply, &press);
    EXPECT_EQ(LogEnabled.load(), c.toggles ? !before : before);
    EXPECT_EQ(monitor.isVisible(), LogEnabled.load());
  }
}

TEST_F(WindowTest, TheMonitorShowsLinesAsPlainTextBoundedAndCut) {
  TfrmOrvalisTunnel& main = Open();
  main.ToggleTrafficMonitor();
  ASSERT_TRUE(LogEnabled);
  WriteLog("<b>not bold</b> %s %n");
  for (int i = 0; i < 1500; ++i) WriteLog("line " + std::to_string(i));
  WriteLog(std::string(10000, 'A'));
  ASSERT_TRUE(ProcessUntil([this] { return monitor.Memo()->toPlainText().contains(QStringLiteral("AAAA")); }));
  const QStringList lines = monitor.Memo()->toPlainText().split(QLatin1Char('\n'));
  EXPECT_EQ(lines.size(), TfrmTrafficMonitor::kMaxLines);
  EXPECT_TRUE(lines.back().endsWith(QStringLiteral(" …")));
  EXPECT_LE(lines.back().size(), TfrmTrafficMonitor::kMaxLineLength + 40);
  EXPECT_TRUE(lines[lines.size() - 2].endsWith(QStringLiteral(": line 1499")));

  monitor.Memo()->clear();
  WriteLog("<b>not bold</b> %s %n");
  ASSERT_TRUE(ProcessUntil([this] { return !monitor.Memo()->toPlainText().isEmpty(); }));
  EXPECT_TRUE(monitor.Memo()->toPlainText().endsWith(QStringLiteral(": <b>not bold</b> %s %n")));
  EXPECT_EQ(monitor.Memo()->blockCount(), 1);  // the batch's final line break makes no empty line

  monitor.close();  // closing the monitor stops the log
  EXPECT_FALSE(LogEnabled);
}

TEST_F(WindowTest, MinimisingHidesIntoTheTrayAndADoubleClickRestoresWithoutReloading) {
  SaveAppliedTunnels({"ONE"});
  TfrmOrvalisTunnel& main = Open();
  const size_t checks = parts.keys.asked.size();
  main.setWindowState(Qt::WindowMinimized);
  ASSERT_TRUE(ProcessUntil([&] { return !main.isVisible(); }));
  EXPECT_TRUE(main.TrayIcon()->isVisible());

  main.TrayIcon1DblClick();
  ProcessPosted();
  EXPECT_TRUE(main.isVisible());
  EXPECT_FALSE(main.isMinimized());
  EXPECT_FALSE(main.TrayIcon()->isVisible());
  EXPECT_EQ(parts.keys.asked.size(), checks);
  EXPECT_EQ(TunnelFrames().size(), 1u);
}

TEST_F(WindowTest, ABurstOfDeviceChangesGivesOneRefreshAndNoneWithoutAComPortSlot) {
  TfrmOrvalisTunnel& main = Open();
  main.btnAddTunnel->click();  // a client slot only
  main.DeviceChanged();
  ASSERT_TRUE(ProcessUntil([&] { return !main.RefreshTimer().isActive(); }));
  EXPECT_EQ(refreshes, 0);

  window.reset();
  SaveAppliedTunnels({"ONE"});
  TfrmOrvalisTunnel& again = Open();
  for (int i = 0; i < 5; ++i) {
    again.DeviceChanged();
    QCoreApplication::processEvents();
  }
  ASSERT_TRUE(ProcessUntil([&] { return !again.RefreshTimer().isActive(); }));
  EXPECT_EQ(refreshes, 1);
}

TEST_F(WindowTest, AChangeInThePairFolderCountsAsADeviceChange) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no pair folder: the system's device-change message tells of pairs";
#endif
  pairWatchFolder = parts.folder.path() / "pairs";
  std::filesystem::create_directories(pairWatchFolder);
  TfrmOrvalisTunnel& main = Open();
  std::ofstream(pairWatchFolder / "pairs.list") << "0 COM1\n";
  EXPECT_TRUE(ProcessUntil([&] { return main.RefreshTimer().isActive(); }));
}

TEST_F(WindowTest, ClosingTheWindowWhileWorkingAsksEveryWorkerToEnd) {
  SaveAppliedTunnels({"ONE", "TWO"});
  TfrmOrvalisTunnel& main = Open();
  ASSERT_TRUE(main.Manager()->Working());
  ASSERT_EQ(parts.workers.started.size(), 4u);
  main.close();
  EXPECT_FALSE(main.Manager()->Working());
  for (const auto& worker : parts.workers.started) EXPECT_TRUE(worker->terminated);
  EXPECT_TRUE(main.EndWork(std::chrono::seconds(2)));
}

// SIGTERM while a message box is open: the request is taken off its descriptor at once (else the loop
// wakes at every turn and spins), the window stays while the box does, then closes.
TEST_F(WindowTest, AStopRequestDuringAMessageBoxClosesTheWindowOnceTheBoxIsAnswered) {
#ifdef _WIN32
  GTEST_SKIP() << "a stop request by signal (SIGTERM, SIGINT, SIGHUP) is the POSIX programs' own";
#endif
  TfrmOrvalisTunnel& main = Open();
  const int descriptor = StopRequestDescriptor();
  ASSERT_GE(descriptor, 0);
  main.WatchStopRequests(descriptor);
  main.btnAddTunnel->click();  // a tunnel with one slot: "Начать работу" shows why it cannot start
  bool pendingDuringBox = false;
  bool drainedDuringBox = false;
  bool visibleDuringBox = false;
  boxes.onBox = [&](QMessageBox&) {
    std::raise(SIGTERM);
    pendingDuringBox = ProcessUntil([&] { return main.ClosePending(); });
    char byte = 0;
    drainedDuringBox = read(descriptor, &byte, 1) < 0 && errno == EAGAIN;
    visibleDuringBox = main.isVisible();
  };
  main.btnApply->click();
  boxes.onBox = nullptr;
  main.WatchStopRequests(-1);
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
  EXPECT_EQ(boxes.texts.size(), 1u);
  EXPECT_TRUE(pendingDuringBox);
  EXPECT_TRUE(drainedDuringBox) << "the request stayed on the descriptor";
  EXPECT_TRUE(visibleDuringBox);
  EXPECT_TRUE(ProcessUntil([&] { return !main.isVisible(); })) << "closed once the box was answered";
}

TEST_F(WindowTest, ATunnelCannotBeDeletedWhileItsKeyCheckWaits) {
  TfrmOrvalisTunnel& main = Open();
  main.btnAddTunnel->click();
  TunnelPanel& tunnel = *main.Manager()->Tunnels()[0];
  TfrmConnection* frame = window->TunnelFrame(tunnel.FrameHandle());
  TfrmConnectionItemFrame* client = SlotFrame(tunnel, *tunnel.ClientSlot());
  ASSERT_TRUE(frame && client);
  parts.keys.Accept("SLOW", 1);
  client->edtTunnelKey->setText(QStringLiteral("SLOW"));
  emit client->edtTunnelKey->textEdited(QStringLiteral("SLOW"));

  // The key check keeps the window alive while it waits; a press of "Удалить туннель" meanwhile is refused.
  bool deleteTried = false;
  duringKeyCheck = [&](const std::function<void()>& keepAlive) {
    QTimer::singleShot(0, frame, [&] {
      frame->btnDeleteTunnel->click();
      deleteTried = true;
    });
    while (!deleteTried) keepAlive();
  };
  client->btnApplyTunnelKey->click();
  ProcessUntil([&] { return deleteTried; });
  EXPECT_TRUE(deleteTried);
  ASSERT_EQ(main.Manager()->Tunnels().size(), 1u);
  EXPECT_EQ(main.Manager()->Tunnels()[0].get(), &tunnel);
  EXPECT_EQ(tunnel.Slots().size(), 2u);
}

TEST_F(WindowTest, SlotPanelsDrawTheirRecordWhenNotified) {
  SaveAppliedTunnels({"ONE"});
  TfrmOrvalisTunnel& main = Open();
  const TunnelPanel& tunnel = *main.Manager()->Tunnels()[0];
  const SlotPanel& clientSlot = *tunnel.Slots()[0];
  const SlotPanel& comSlot = *tunnel.Slots()[1];
  TfrmConnectionItemFrame* client = SlotFrame(tunnel, clientSlot);
  TfrmConnectionItemFrame* com = SlotFrame(tunnel, comSlot);
  ASSERT_TRUE(client && com);

  TConnection& relay = *clientSlot.connectionInfo;
  relay.orvConnectionStatus = orvConnectedAndAuthorized;
  relay.datasourceConnectedToServer = true;
  relay.datasourceChannelState = dcsConnected;
  relay.BytesWritten = 3000000000u;
  relay.BytesRead = 5;
  PostNotification(clientSlot.FrameHandle(), WM_SLOT_STATUS);
  PostNotification(clientSlot.FrameHandle(), WM_SLOT_BYTES_WRITTEN);
  TConnection& port = *comSlot.connectionInfo;
  port.comportStatus = c0mPOrtNotOpenedByApp;
  PostNotification(comSlot.FrameHandle(), WM_SLOT_STATUS);
  ASSERT_TRUE(ProcessUntil([&] { return com->imgConnection->State() == Lamp::Yellow; }));

  EXPECT_EQ(client->lblTunnelInfo->text(), QStringLiteral("Туннель открыт"));
  EXPECT_EQ(client->imgConnection->State(), Lamp::Green);
  EXPECT_EQ(client->imgConnection->accessibleName(), QStringLiteral("Индикатор состояния: зелёный"));
  EXPECT_EQ(client->imgConnection->accessibleDescription(), QStringLiteral("Туннель открыт"));
  EXPECT_EQ(client->lblTrafficInfo->text(), QStringLiteral("S/R: 3000000000/5 b"));
  EXPECT_EQ(com->lblPortInfo->text(), QStringLiteral("Порт не открыт сторонним приложением"));
  EXPECT_EQ(com->imgConnection->accessibleName(), QStringLiteral("Индикатор состояния: жёлтый"));

  relay.orvConnectionStatus = orvDisconnected;
  relay.orvCloseReason = orvCloseReason_ConnectionError;
  PostNotification(clientSlot.FrameHandle(), WM_SLOT_STATUS);
  ASSERT_TRUE(ProcessUntil([&] { return client->imgConnection->State() == Lamp::Red; }));
  EXPECT_EQ(client->lblTunnelInfo->text(), QStringLiteral("Не подключен к серверу: Ошибка подключения к серверу"));
}

TEST_F(WindowTest, TheInterferingTunnelQuestionOpensOnceAndItsAnswersAct) {
  for (const bool yes : {true, false}) {
    SCOPED_TRACE(yes ? "Yes" : "Cancel");
    window.reset();
    boxes.texts.clear();
    boxes.answer = yes ? QMessageBox::Yes : QMessageBox::Cancel;
    SaveAppliedTunnels({"ONE"});
    TfrmOrvalisTunnel& main = Open();
    ASSERT_TRUE(main.Manager()->Working());
    const SlotPanel& clientSlot = *main.Manager()->Tunnels()[0]->Slots()[0];
    TConnection& relay = *clientSlot.connectionInfo;
    relay.orvConnectionStatus = orvConnectedAndAuthorized;
    relay.datasourceConnectedToServer = true;
    relay.datasourceChannelState = dcsClosed;
    relay.datasourceCloseReason = crClosedDueToOpenErrorDueToInterferedTunnel;
    relay.datasourceChannelStateExtendedString.Set("10.0.0.7");
    relay.waitDialog = true;
    // A second status change arrives while the question is open: no second question.
    boxes.onBox = [&](QMessageBox&) { PostNotification(clientSlot.FrameHandle(), WM_SLOT_STATUS); };
    PostNotification(clientSlot.FrameHandle(), WM_SLOT_STATUS);
    ASSERT_TRUE(ProcessUntil([&] { return !relay.waitDialog; }));
    ProcessPosted();  // the status change posted while the question was open: no second question
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0],
              "Туннель #1: с ip-адреса 10.0.0.7 уже установлен другой туннель, который не позволяет работать этому "
              "туннелю. Повторить попытку и завершить мешающий туннель?");
    EXPECT_FALSE(relay.dialogPresentNow);
    EXPECT_EQ(relay.forceTunnelSetup.load(), yes);
    EXPECT_EQ(main.Manager()->Working(), yes);
    boxes.onBox = nullptr;
  }
}

TEST_F(WindowTest, DeletingATunnelShrinksTheListAtOnceAndAFailedPairRemovalKeepsIt) {
  SaveAppliedTunnels({"ONE", "TWO"});
  TfrmOrvalisTunnel& main = Open();
  main.btnConfig->click();
  const int heightBefore = main.height();

  parts.pairs.uninstallFails = true;
  TunnelFrames()[0]->btnDeleteTunnel->click();
  EXPECT_EQ(boxes.texts, std::vector<std::string>{"the setup utility could not be started"});
  EXPECT_EQ(TunnelFrames().size(), 2u);

  parts.pairs.uninstallFails = false;
  TunnelFrames()[0]->btnDeleteTunnel->click();
  EXPECT_EQ(TunnelFrames().size(), 1u);
  EXPECT_LT(main.height(), heightBefore);
  ASSERT_TRUE(ProcessUntil([&] { return Stored("Connection1Tunnel") == "<none>"; }));
  EXPECT_NE(Stored("Connection0Tunnel"), "<none>");
}

TEST_F(WindowTest, EveryControlIsReachableByKeyboardAndNamedForAScreenReader) {
  SaveAppliedTunnels({"ONE"});
  TfrmOrvalisTunnel& main = Open();
  main.btnConfig->click();
  int controls = 0;
  for (QWidget* widget : main.findChildren<QWidget*>()) {
    if (!widget->isVisible()) continue;
    const bool control = qobject_cast<QPushButton*>(widget) || qobject_cast<QLineEdit*>(widget);
    const bool lamp = dynamic_cast<StateLamp*>(widget) != nullptr;
    if (!control && !lamp) continue;
    ++controls;
    SCOPED_TRACE(widget->objectName().toStdString());
    if (control) {
      EXPECT_TRUE(widget->focusPolicy() & Qt::TabFocus);
    }
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    ASSERT_TRUE(accessible);
    EXPECT_FALSE(accessible->text(QAccessible::Name).isEmpty());
  }
  EXPECT_GE(controls, 6);  // three buttons of the bar, delete, key field, apply, and the lamps
}

TEST_F(WindowTest, TheConnectionSettingsDialogWritesTheRuleAndKeepsThePortOnCancel) {
  TfrmOrvalisTunnel& main = Open();
  firewall.ShowSetting();
  EXPECT_TRUE(firewall.ruleRefuseAll->isChecked());  // no file: the rule is off, every IMEI refused
  firewall.ruleAllowAll->setChecked(true);
  firewall.btnOKClick();
  firewall.ShowSetting();
  EXPECT_TRUE(firewall.ruleAllowAll->isChecked());
  firewall.ruleRefuseAll->setChecked(true);
  firewall.IMEIExceptionList->setPlainText(QStringLiteral("111\n\n  \n222"));
  firewall.btnOKClick();
  EXPECT_FALSE(firewall.isVisible());
  const auto ini = OpenIniFile(parts.settingsFile);
  EXPECT_EQ(ini->ReadString("General", "AllowAllIMEI", ""), "0");
  EXPECT_EQ(ini->ReadString("ExceptionList", "sec0", ""), "111");
  EXPECT_EQ(ini->ReadString("ExceptionList", "sec3", ""), "222");

  firewall.ShowSetting();
  EXPECT_TRUE(firewall.ruleRefuseAll->isChecked());
  firewall.edtDestServerPort->setValue(5000);
  firewall.btnCancelClick();
  EXPECT_EQ(main.ConnectionSettings()->IncomingPort(), 5000);
}

}  // namespace
}  // namespace orv::test
