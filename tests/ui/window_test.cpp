// The main window, its tunnel and slot panels, the tray, Ctrl+O and the device-change refresh, over
// the tunnel fakes on the offscreen platform.
#include <unistd.h>
#include <QAccessible>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QSystemTrayIcon>

#include <cerrno>
#include <csignal>
#include <fstream>

#include "base/program_version.h"
#include "base/stop_request.h"
#include "core/notifications.h"
#include "ui/application_setup.h"
#include "ui/relay_settings_dialog.h"
#include "ui/secret_toggle.h"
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
  // A fresh fixture with no saved tunnels: nothing can start, so the window opens in configuration
  // mode, with Add visible, Apply enabled, Configure disabled and no message box recorded. The
  // width pins the window's starting size.
  EXPECT_EQ(main.width(), 793);
}

TEST_F(WindowTest, SavedTunnelsStartByThemselvesAndAreDrawnInWorkMode) {
  // Saving applied tunnels before Open makes the window start them by itself. Work mode is the
  // mirror of configuration mode: Add hidden, Apply disabled, Configure enabled.
  SaveAppliedTunnels({"ONE", "TWO"});
  TfrmOrvalisTunnel& main = Open();
  ASSERT_TRUE(main.Manager()->Working());
  EXPECT_TRUE(boxes.texts.empty());
  EXPECT_FALSE(main.btnAddTunnel->isVisible());
  EXPECT_FALSE(main.btnApply->isEnabled());
  EXPECT_TRUE(main.btnConfig->isEnabled());
  const std::vector<TfrmConnection*> frames = TunnelFrames();
  ASSERT_EQ(frames.size(), 2u);
  // Saved tunnels carry their one-based place in the list. A freshly added tunnel without an
  // applied key shows the label with no number, as the adding test checks.
  EXPECT_EQ(frames[0]->lblTunnelName->text(), QStringLiteral("Туннель: 1"));
  EXPECT_EQ(frames[1]->lblTunnelName->text(), QStringLiteral("Туннель: 2"));
  // In work mode a tunnel cannot be deleted, so its delete button is disabled.
  EXPECT_FALSE(frames[0]->btnDeleteTunnel->isEnabled());
  // Oldest slot first, each drawn in work mode.
  const TunnelPanel& tunnel = *main.Manager()->Tunnels()[0];
  ASSERT_EQ(tunnel.Slots().size(), 2u);
  // SlotFrame maps a slot record to its drawn frame. The ASSERT below stops the test before a null
  // frame would be dereferenced.
  TfrmConnectionItemFrame* client = SlotFrame(tunnel, *tunnel.Slots()[0]);
  TfrmConnectionItemFrame* com = SlotFrame(tunnel, *tunnel.Slots()[1]);
  ASSERT_TRUE(client && com);
  EXPECT_EQ(client->lblSlotType->text(), QStringLiteral("Туннель"));
  EXPECT_EQ(com->lblSlotType->text(), QStringLiteral("Ком-порт"));
  // Comparing y positions checks that frames are stacked top to bottom in the order of Slots().
  EXPECT_LT(client->y(), com->y());
  EXPECT_TRUE(client->lblTrafficInfo->isVisible());
  // In work mode a slot's settings pages are locked and its traffic line is shown. Configure
  // reverses both.
  EXPECT_FALSE(client->PageControl1->isEnabled());
  // The COM name comes from the pair the fake pair list holds for the saved key.
  EXPECT_EQ(com->lblSelectedComport->text(), QStringLiteral("COM10"));

  // The test keeps using the same frame pointers after Configure, so it relies on the frames
  // surviving the change of mode.
  main.btnConfig->click();
  EXPECT_FALSE(main.Manager()->Working());
  EXPECT_TRUE(main.btnAddTunnel->isVisible());
  EXPECT_TRUE(client->PageControl1->isEnabled());
  EXPECT_FALSE(client->lblTrafficInfo->isVisible());
}

TEST_F(WindowTest, ATunnelThatCannotStartShowsItsMessageOnceAndWorkStaysOff) {
  SaveAppliedTunnels({"ONE"});
  parts.pairs.pairs.clear();  // the saved pair is gone: no local COM port
  // With the fake pairs cleared, the saved key finds no local COM port and starting fails.
  TfrmOrvalisTunnel& main = Open();
  EXPECT_FALSE(main.Manager()->Working());
  // Comparing with a one-element vector fails on a duplicate, so this proves the reason is shown
  // exactly once. Apply stays enabled for a retry, and the tunnel's frame is still drawn.
  EXPECT_EQ(boxes.texts, std::vector<std::string>{"Не создан локальный COM-порт"});
  EXPECT_TRUE(main.btnApply->isEnabled());
  EXPECT_EQ(TunnelFrames().size(), 1u);
}

TEST_F(WindowTest, AddingTwoTunnelsSavesTwoEmptyKeysAndDrawsAClientSlotEach) {
  TfrmOrvalisTunnel& main = Open();
  const int heightBefore = main.height();
  // Each Add saves an empty key under the next ConnectionN index, starting at 0.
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
    // A client slot with no key yet shows only the heading of its information text.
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
  // The key field is masked from the start.
  EXPECT_EQ(client->edtTunnelKey->echoMode(), QLineEdit::Password);

  // QLineEdit::setText does not emit textEdited, which Qt sends only for user edits. The test
  // emits it by hand so the panel takes the typed key before Apply is clicked.
  client->edtTunnelKey->setText(QStringLiteral("WRONG"));
  emit client->edtTunnelKey->textEdited(QStringLiteral("WRONG"));
  client->btnApplyTunnelKey->click();
  // The fake key service refuses any key it was not told to accept. The reason is shown, and no
  // COM-port slot is added.
  EXPECT_EQ(boxes.texts, std::vector<std::string>{"Ошибка в ключе туннеля"});
  EXPECT_EQ(tunnel.Slots().size(), 1u);

  parts.keys.Accept("GOOD", 1);
  // The typed key has spaces around it, yet the check of "GOOD" succeeds. The spaces must
  // therefore be dropped before the key reaches the check.
  client->edtTunnelKey->setText(QStringLiteral(" GOOD "));
  emit client->edtTunnelKey->textEdited(QStringLiteral(" GOOD "));
  client->btnApplyTunnelKey->click();
  // An accepted key adds the COM-port slot as the second slot.
  ASSERT_EQ(tunnel.Slots().size(), 2u);
  TfrmConnectionItemFrame* com = SlotFrame(tunnel, *tunnel.Slots()[1]);
  ASSERT_TRUE(com);
  EXPECT_EQ(com->lblSelectedComport->text(), QStringLiteral("COM10"));
#ifndef _WIN32
  // The path a program opens on Linux stands next to the COM name.
  EXPECT_TRUE(com->edtPortPath->isVisible());
  EXPECT_TRUE(com->edtPortPath->text().endsWith(QStringLiteral("/dev/COM10")));
#endif
  // The count is still one: a successful apply adds no message box.
  EXPECT_EQ(boxes.texts.size(), 1u);
}

TEST_F(WindowTest, CtrlOWithAnyOtherModifiersTogglesTheTrafficMonitorAndOAloneDoesNot) {
  TfrmOrvalisTunnel& main = Open();
  struct Case {
    const char* name;
    Qt::KeyboardModifiers modifiers;
    bool toggles;
  };
  // Ctrl must be held. Extra Shift or Alt does not stop the toggle, while O without Ctrl never
  // toggles.
  const Case cases[] = {
      {"Ctrl+O", Qt::ControlModifier, true},
      {"Ctrl+Shift+O", Qt::ControlModifier | Qt::ShiftModifier, true},
      {"Ctrl+Alt+O", Qt::ControlModifier | Qt::AltModifier, true},
      {"O", Qt::NoModifier, false},
      {"Shift+O", Qt::ShiftModifier, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // LogEnabled is compared with its value before each press, so the cases chain correctly
    // whatever the previous case left behind.
    const bool before = LogEnabled;
    // Sent to a control inside the window: the window sees it first.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_O, c.modifiers);
    QCoreApplication::sendEvent(main.btnApply, &press);
    EXPECT_EQ(LogEnabled.load(), c.toggles ? !before : before);
    // After every press the monitor's visibility follows the log flag.
    EXPECT_EQ(monitor.isVisible(), LogEnabled.load());
  }
}

TEST_F(WindowTest, TheMonitorShowsLinesAsPlainTextBoundedAndCut) {
  TfrmOrvalisTunnel& main = Open();
  // Toggling the monitor on also turns the log on, which the ASSERT relies on before writing.
  main.ToggleTrafficMonitor();
  ASSERT_TRUE(LogEnabled);
  // Markup and printf-style specifiers check that a logged text is shown literally, never
  // formatted or rendered as rich text.
  WriteLog("<b>not bold</b> %s %n");
  // 1500 numbered lines plus one 10000-character line overflow the monitor, so only the newest
  // kMaxLines lines may remain.
  for (int i = 0; i < 1500; ++i) WriteLog("line " + std::to_string(i));
  WriteLog(std::string(10000, 'A'));
  // Log lines reach the memo through the event loop, so the test waits until the last, long line
  // has appeared.
  ASSERT_TRUE(ProcessUntil([this] { return monitor.Memo()->toPlainText().contains(QStringLiteral("AAAA")); }));
  const QStringList lines = monitor.Memo()->toPlainText().split(QLatin1Char('\n'));
  EXPECT_EQ(lines.size(), TfrmTrafficMonitor::kMaxLines);
  EXPECT_TRUE(lines.back().endsWith(QStringLiteral(" …")));
  // The long line is cut and marked with " …". The 40 characters of slack leave room for the
  // prefix each line gets before ": ".
  EXPECT_LE(lines.back().size(), TfrmTrafficMonitor::kMaxLineLength + 40);
  // The line before the cut one is the last numbered line, so order is kept and the oldest lines
  // are the ones dropped.
  EXPECT_TRUE(lines[lines.size() - 2].endsWith(QStringLiteral(": line 1499")));

  monitor.Memo()->clear();
  WriteLog("<b>not bold</b> %s %n");
  // After the memo is cleared, a single line shows alone whether its markup stays literal.
  ASSERT_TRUE(ProcessUntil([this] { return !monitor.Memo()->toPlainText().isEmpty(); }));
  EXPECT_TRUE(monitor.Memo()->toPlainText().endsWith(QStringLiteral(": <b>not bold</b> %s %n")));
  EXPECT_EQ(monitor.Memo()->blockCount(), 1);  // the batch's final line break makes no empty line

  monitor.close();  // closing the monitor stops the log
  EXPECT_FALSE(LogEnabled);
}

TEST_F(WindowTest, MinimisingHidesIntoTheTrayAndADoubleClickRestoresWithoutReloading) {
  SaveAppliedTunnels({"ONE"});
  TfrmOrvalisTunnel& main = Open();
  // The number of key checks is noted so the restore can be shown not to check keys again.
  const size_t checks = parts.keys.asked.size();
  main.setWindowState(Qt::WindowMinimized);
  // Minimising hides into the tray through events, so the test waits for the window to disappear.
  ASSERT_TRUE(ProcessUntil([&] { return !main.isVisible(); }));
  EXPECT_TRUE(main.TrayIcon()->isVisible());

  main.TrayIcon1DblClick();
  // Posted events are processed before the state is read, since the restore only completes through
  // them.
  ProcessPosted();
  EXPECT_TRUE(main.isVisible());
  EXPECT_FALSE(main.isMinimized());
  // The tray icon is shown only while the window is hidden.
  EXPECT_FALSE(main.TrayIcon()->isVisible());
  EXPECT_EQ(parts.keys.asked.size(), checks);
  EXPECT_EQ(TunnelFrames().size(), 1u);
}

TEST_F(WindowTest, ABurstOfDeviceChangesGivesOneRefreshAndNoneWithoutAComPortSlot) {
  TfrmOrvalisTunnel& main = Open();
  main.btnAddTunnel->click();  // a client slot only
  // A device change starts RefreshTimer. With only a client slot there is no COM port to refresh,
  // so no refresh is counted when the timer fires.
  main.DeviceChanged();
  ASSERT_TRUE(ProcessUntil([&] { return !main.RefreshTimer().isActive(); }));
  EXPECT_EQ(refreshes, 0);

  // The first window is destroyed before a second one opens over a saved tunnel that has a
  // COM-port slot.
  window.reset();
  SaveAppliedTunnels({"ONE"});
  TfrmOrvalisTunnel& again = Open();
  // Five changes with events processed between them fold into the one pending timer, so exactly
  // one refresh follows.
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
  // The folder is set before Open so the new window watches it from the start.
  pairWatchFolder = parts.folder.path() / "pairs";
  std::filesystem::create_directories(pairWatchFolder);
  TfrmOrvalisTunnel& main = Open();
  // The temporary stream is closed at the end of the statement, so the file is written in full
  // before the wait.
  std::ofstream(pairWatchFolder / "pairs.list") << "0 COM1\n";
  // A change in the folder must start the refresh timer, just as a device-change message does.
  EXPECT_TRUE(ProcessUntil([&] { return main.RefreshTimer().isActive(); }));
}

TEST_F(WindowTest, ClosingTheWindowWhileWorkingAsksEveryWorkerToEnd) {
  SaveAppliedTunnels({"ONE", "TWO"});
  TfrmOrvalisTunnel& main = Open();
  ASSERT_TRUE(main.Manager()->Working());
  // Two saved tunnels with two slots each give four started workers.
  ASSERT_EQ(parts.workers.started.size(), 4u);
  main.close();
  EXPECT_FALSE(main.Manager()->Working());
  // Closing ends work and asks each started worker to end; every fake worker must be marked
  // terminated.
  for (const auto& worker : parts.workers.started) EXPECT_TRUE(worker->terminated);
  // EndWork then returns true within the two-second limit, as no worker is left running.
  EXPECT_TRUE(main.EndWork(std::chrono::seconds(2)));
}

// SIGTERM while a message box is open: the request is taken off its descriptor at once (else the loop
// wakes at every turn and spins), the window stays while the box does, then closes.
TEST_F(WindowTest, AStopRequestDuringAMessageBoxClosesTheWindowOnceTheBoxIsAnswered) {
#ifdef _WIN32
  GTEST_SKIP() << "a stop request by signal (SIGTERM, SIGINT, SIGHUP) is the POSIX programs' own";
#endif
  TfrmOrvalisTunnel& main = Open();
  // The descriptor that stop requests are read from. A negative value would mean stop requests
  // cannot be watched.
  const int descriptor = StopRequestDescriptor();
  ASSERT_GE(descriptor, 0);
  main.WatchStopRequests(descriptor);
  main.btnAddTunnel->click();  // a tunnel with one slot: "Начать работу" shows why it cannot start
  bool pendingDuringBox = false;
  bool drainedDuringBox = false;
  bool visibleDuringBox = false;
  // onBox runs while the modal box is open, inside its own event loop. Raising SIGTERM there shows
  // whether the window marks a close as pending without closing under the box.
  boxes.onBox = [&](QMessageBox&) {
    std::raise(SIGTERM);
    pendingDuringBox = ProcessUntil([&] { return main.ClosePending(); });
    char byte = 0;
    // A failed read with EAGAIN means the descriptor does not block and holds nothing, so the
    // request was already taken off it.
    drainedDuringBox = read(descriptor, &byte, 1) < 0 && errno == EAGAIN;
    visibleDuringBox = main.isVisible();
  };
  // Apply fails for a one-slot tunnel and opens the box. The click returns only after the box is
  // answered.
  main.btnApply->click();
  boxes.onBox = nullptr;
  // The watch, the hook and default signal handling are restored so the tunnels and signals of
  // later tests are untouched.
  main.WatchStopRequests(-1);
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
  EXPECT_EQ(boxes.texts.size(), 1u);
  EXPECT_TRUE(pendingDuringBox);
  EXPECT_TRUE(drainedDuringBox) << "the request stayed on the descriptor";
  EXPECT_TRUE(visibleDuringBox);
  // Only after the box was answered does the pending close take effect and hide the window.
  EXPECT_TRUE(ProcessUntil([&] { return !main.isVisible(); })) << "closed once the box was answered";
}

TEST_F(WindowTest, ATunnelCannotBeDeletedWhileItsKeyCheckWaits) {
  TfrmOrvalisTunnel& main = Open();
  main.btnAddTunnel->click();
  TunnelPanel& tunnel = *main.Manager()->Tunnels()[0];
  TfrmConnection* frame = window->TunnelFrame(tunnel.FrameHandle());
  TfrmConnectionItemFrame* client = SlotFrame(tunnel, *tunnel.ClientSlot());
  ASSERT_TRUE(frame && client);
  // The fake accepts "SLOW". The hook below holds the key check open until the delete press has
  // run.
  parts.keys.Accept("SLOW", 1);
  client->edtTunnelKey->setText(QStringLiteral("SLOW"));
  emit client->edtTunnelKey->textEdited(QStringLiteral("SLOW"));

  // The key check keeps the window alive while it waits; a press of "Удалить туннель" meanwhile is refused.
  bool deleteTried = false;
  // duringKeyCheck is handed a keepAlive that runs the window's events. A zero-delay timer posts
  // the delete click into that loop, and the loop spins until the click has run.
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
  // The same tunnel object is still first in the list, and its check finished by adding the
  // COM-port slot.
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

  // The panels draw straight from the shared TConnection record, so the test writes its fields and
  // then posts a notification to the slot's frame handle.
  TConnection& relay = *clientSlot.connectionInfo;
  relay.orvConnectionStatus = orvConnectedAndAuthorized;
  relay.datasourceConnectedToServer = true;
  relay.datasourceChannelState = dcsConnected;
  // 3000000000 is above 2147483647, so it would print as a negative number if read as a signed
  // 32-bit value. The label must show it exactly.
  relay.BytesWritten = 3000000000u;
  relay.BytesRead = 5;
  PostNotification(clientSlot.FrameHandle(), WM_SLOT_STATUS);
  PostNotification(clientSlot.FrameHandle(), WM_SLOT_BYTES_WRITTEN);
  TConnection& port = *comSlot.connectionInfo;
  port.comportStatus = c0mPOrtNotOpenedByApp;
  PostNotification(comSlot.FrameHandle(), WM_SLOT_STATUS);
  // The test waits on the last change it posted before reading any of the labels.
  ASSERT_TRUE(ProcessUntil([&] { return com->imgConnection->State() == Lamp::Yellow; }));

  EXPECT_EQ(client->lblTunnelInfo->text(), QStringLiteral("Туннель открыт"));
  EXPECT_EQ(client->imgConnection->State(), Lamp::Green);
  // The lamp's accessible name gives its colour in words, and its description repeats the status
  // text.
  EXPECT_EQ(client->imgConnection->accessibleName(), QStringLiteral("Индикатор состояния: зелёный"));
  EXPECT_EQ(client->imgConnection->accessibleDescription(), QStringLiteral("Туннель открыт"));
  EXPECT_EQ(client->lblTrafficInfo->text(), QStringLiteral("S/R: 3000000000/5 b"));
  EXPECT_EQ(com->lblPortInfo->text(), QStringLiteral("Порт не открыт сторонним приложением"));
  EXPECT_EQ(com->imgConnection->accessibleName(), QStringLiteral("Индикатор состояния: жёлтый"));

  relay.orvConnectionStatus = orvDisconnected;
  relay.orvCloseReason = orvCloseReason_ConnectionError;
  PostNotification(clientSlot.FrameHandle(), WM_SLOT_STATUS);
  ASSERT_TRUE(ProcessUntil([&] { return client->imgConnection->State() == Lamp::Red; }));
  // A disconnection shows a red lamp, and the text joins the "not connected" prefix with the close
  // reason.
  EXPECT_EQ(client->lblTunnelInfo->text(), QStringLiteral("Не подключен к серверу: Ошибка подключения к серверу"));
}

TEST_F(WindowTest, TheInterferingTunnelQuestionOpensOnceAndItsAnswersAct) {
  // Each round starts with a new window and an empty list of boxes, and answers the question with
  // Yes or Cancel.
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
    // waitDialog asks the panel to put the question to the user. Answering clears it, and the wait
    // below relies on that.
    relay.waitDialog = true;
    // A second status change arrives while the question is open: no second question.
    boxes.onBox = [&](QMessageBox&) { PostNotification(clientSlot.FrameHandle(), WM_SLOT_STATUS); };
    PostNotification(clientSlot.FrameHandle(), WM_SLOT_STATUS);
    ASSERT_TRUE(ProcessUntil([&] { return !relay.waitDialog; }));
    ProcessPosted();  // the status change posted while the question was open: no second question
    ASSERT_EQ(boxes.texts.size(), 1u);
    // The tunnel is named by its one-based place in the list.
    EXPECT_EQ(boxes.texts[0],
              "Туннель #1: с ip-адреса 10.0.0.7 уже установлен другой туннель, который не позволяет работать этому "
              "туннелю. Повторить попытку и завершить мешающий туннель?");
    EXPECT_FALSE(relay.dialogPresentNow);
    // Yes forces the tunnel setup and keeps work running. Cancel leaves forceTunnelSetup off and
    // stops work.
    EXPECT_EQ(relay.forceTunnelSetup.load(), yes);
    EXPECT_EQ(main.Manager()->Working(), yes);
    boxes.onBox = nullptr;
  }
}

TEST_F(WindowTest, DeletingATunnelShrinksTheListAtOnceAndAFailedPairRemovalKeepsIt) {
  SaveAppliedTunnels({"ONE", "TWO"});
  TfrmOrvalisTunnel& main = Open();
  // Tunnels can be deleted only in configuration mode.
  main.btnConfig->click();
  const int heightBefore = main.height();

  // A failing pair removal shows the fake's error text and keeps the tunnel in the list.
  parts.pairs.uninstallFails = true;
  TunnelFrames()[0]->btnDeleteTunnel->click();
  EXPECT_EQ(boxes.texts, std::vector<std::string>{"the setup utility could not be started"});
  EXPECT_EQ(TunnelFrames().size(), 2u);

  parts.pairs.uninstallFails = false;
  TunnelFrames()[0]->btnDeleteTunnel->click();
  EXPECT_EQ(TunnelFrames().size(), 1u);
  EXPECT_LT(main.height(), heightBefore);
  // Saving the list happens later through the event loop, hence the wait. The remaining tunnel now
  // holds index 0, and index 1 is cleared.
  ASSERT_TRUE(ProcessUntil([&] { return Stored("Connection1Tunnel") == "<none>"; }));
  EXPECT_NE(Stored("Connection0Tunnel"), "<none>");
}

TEST_F(WindowTest, EveryControlIsReachableByKeyboardAndNamedForAScreenReader) {
  SaveAppliedTunnels({"ONE"});
  TfrmOrvalisTunnel& main = Open();
  main.btnConfig->click();
  int controls = 0;
  // Every visible button and line edit must take Tab focus. Every visible control and state lamp
  // must have a non-empty accessible name.
  for (QWidget* widget : main.findChildren<QWidget*>()) {
    if (!widget->isVisible()) continue;
    const bool control = qobject_cast<QPushButton*>(widget) || qobject_cast<QLineEdit*>(widget);
    const bool lamp = dynamic_cast<StateLamp*>(widget) != nullptr;
    // Lamps take no keyboard focus, so for them only the name is checked.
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
  // The count guards against a walk that found almost nothing and so passed without checking
  // anything.
  EXPECT_GE(controls, 6);  // three buttons of the bar, delete, key field, apply, and the lamps
}

// A key pressed and released on `widget`, as the keyboard would send it to the focused control.
void PressKey(QWidget* widget, int key, const QString& text = QString()) {
  // sendEvent delivers synchronously to `widget`, whatever has focus. A release is sent as well
  // because Qt buttons act on the release of Space.
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
  QCoreApplication::sendEvent(widget, &press);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
  QCoreApplication::sendEvent(widget, &release);
}

// The names a screen reader finds under `root`, walking its accessibility tree.
QStringList AccessibleNames(QAccessibleInterface* root) {
  QStringList names;
  // A null interface adds nothing. Otherwise the walk is depth first, with the root's name before
  // its children's, and empty names are kept.
  if (!root) return names;
  names << root->text(QAccessible::Name);
  for (int i = 0; i < root->childCount(); ++i) names << AccessibleNames(root->child(i));
  return names;
}

TEST_F(WindowTest, CtrlOWithARussianLayoutTogglesTheMonitorByTheKeysPlace) {
  // Xvfb takes no layout change and xdotool sends a scratch keycode for a Cyrillic keysym, so the event
  // a Russian layout produces is built here as each platform reports it: Qt's key is the capital
  // letter, the native codes name the key's place (X11/Wayland: keycode; Windows: virtual key and scan
  // code, which a Russian layout keeps Latin).
  struct Case {
    const char* name;
    const char* platform;
    int key;
    quint32 scanCode;
    quint32 virtualKey;
    const char* text;
    bool isO;
  };
  const Case cases[] = {
      {"X11, Russian layout: щ on the O key", "xcb", 0x0429, 32, 0x06d9, "щ", true},
      {"X11, Latin layout", "xcb", Qt::Key_O, 32, 0x006f, "o", true},
      {"X11, Russian layout: з on the P key", "xcb", 0x0417, 33, 0x06da, "з", false},
      {"Wayland, Russian layout", "wayland", 0x0429, 32, 0x06d9, "щ", true},
      {"Windows, Russian layout: щ on the O key", "windows", 0x0429, 0x18, 0x4F, "щ", true},
      {"Windows, Russian layout: з on the P key", "windows", 0x0417, 0x19, 0x50, "з", false},
  };
  // The event carries the Qt key, the native scan code and the native virtual key. The native
  // modifiers are left at 0.
  const auto event = [](const Case& c, Qt::KeyboardModifiers modifiers) {
    return QKeyEvent(QEvent::KeyPress, c.key, modifiers, c.scanCode, c.virtualKey, 0, QString::fromUtf8(c.text));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // IsOKey is called directly, once for each platform's codes, apart from the window.
    EXPECT_EQ(IsOKey(event(c, Qt::ControlModifier), QString::fromLatin1(c.platform)), c.isO);
  }

  // Through the window, with the codes of the platform the window runs on (offscreen stands in for X11).
  const QString platform =
      QGuiApplication::platformName() == QLatin1String("windows") ? QStringLiteral("windows") : QStringLiteral("xcb");
  // keyPlatform is set only on the offscreen platform, so the window reads the events' native
  // codes as those of X11.
  keyPlatform = QGuiApplication::platformName() == QLatin1String("offscreen") ? platform : QString();
  TfrmOrvalisTunnel& main = Open();
  for (const Case& c : cases) {
    // Only the cases of the platform the window runs on are sent through it.
    if (platform != QLatin1String(c.platform)) continue;
    SCOPED_TRACE(c.name);
    const bool before = LogEnabled;
    QKeyEvent press = event(c, Qt::ControlModifier);
    QCoreApplication::sendEvent(main.btnApply, &press);
    EXPECT_EQ(LogEnabled.load(), c.isO ? !before : before);
    EXPECT_EQ(monitor.isVisible(), LogEnabled.load());
  }
}

TEST_F(WindowTest, EditingASavedKeyChangesOnlyWhatIsEditedAndTheToggleShowsIt) {
  SaveAppliedTunnels({"KEY-1234"});
  TfrmOrvalisTunnel& main = Open();
  main.btnConfig->click();
  const TunnelPanel& tunnel = *main.Manager()->Tunnels()[0];
  TfrmConnectionItemFrame* client = SlotFrame(tunnel, *tunnel.ClientSlot());
  ASSERT_TRUE(client);
  QLineEdit* field = client->edtTunnelKey;
  // The saved key is loaded into the field masked.
  EXPECT_EQ(field->echoMode(), QLineEdit::Password);
  EXPECT_EQ(client->tglTunnelKey->accessibleName(), QStringLiteral("Показать: Ключ туннеля"));

  // One character mended while masked: the rest of the key stays.
  field->setFocus();
  // The cursor goes after the last character. Backspace then turns "KEY-1234" into "KEY-123", and
  // typing 5 gives "KEY-1235".
  field->end(false);
  PressKey(field, Qt::Key_Backspace);
  PressKey(field, Qt::Key_5, QStringLiteral("5"));
  EXPECT_EQ(field->text(), QStringLiteral("KEY-1235"));
  // The panel's record follows the field after every edit, not only when Apply is pressed.
  EXPECT_EQ(tunnel.ClientSlot()->edtTunnelKey.Text, "KEY-1235");

  // Shown and hidden again by the toggle (a key press on it too): the text is never touched.
  client->tglTunnelKey->click();
  EXPECT_EQ(field->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(client->tglTunnelKey->accessibleName(), QStringLiteral("Скрыть: Ключ туннеля"));
  client->tglTunnelKey->setFocus();
  PressKey(client->tglTunnelKey, Qt::Key_Space, QStringLiteral(" "));
  EXPECT_EQ(field->echoMode(), QLineEdit::Password);
  EXPECT_EQ(field->text(), QStringLiteral("KEY-1235"));
  // The toggle takes Tab focus, so it can be reached without a mouse.
  EXPECT_TRUE(client->tglTunnelKey->focusPolicy() & Qt::TabFocus);
}

TEST_F(WindowTest, AStatusOutsideItsListClearsTheTextAndAServiceTextIsReadAsWindows1251) {
  SaveAppliedTunnels({"ONE"});
  TfrmOrvalisTunnel& main = Open();
  const TunnelPanel& tunnel = *main.Manager()->Tunnels()[0];
  const SlotPanel& clientSlot = *tunnel.Slots()[0];
  const SlotPanel& comSlot = *tunnel.Slots()[1];
  TfrmConnectionItemFrame* client = SlotFrame(tunnel, clientSlot);
  TfrmConnectionItemFrame* com = SlotFrame(tunnel, comSlot);
  ASSERT_TRUE(client && com);
  TConnection& relay = *clientSlot.connectionInfo;
  // redraw posts a status change, processes posted events and checks the lamp colour the change
  // should give.
  const auto redraw = [&](const SlotPanel& slot, TfrmConnectionItemFrame* frame, Lamp lamp) {
    PostNotification(slot.FrameHandle(), WM_SLOT_STATUS);
    ProcessPosted();
    EXPECT_EQ(frame->imgConnection->State(), lamp);
  };

  relay.orvConnectionStatus = orvConnectedAndAuthorized;
  relay.datasourceConnectedToServer = true;
  relay.datasourceChannelState = dcsConnected;
  redraw(clientSlot, client, Lamp::Green);
  EXPECT_EQ(client->lblTunnelInfo->text(), QStringLiteral("Туннель открыт"));
  relay.datasourceChannelState = static_cast<TDatasourceChannelState>(77);  // a state this program does not know
  redraw(clientSlot, client, Lamp::Red);
  // An unknown state leaves no stale text: both the label and the lamp's description become empty.
  EXPECT_EQ(client->lblTunnelInfo->text(), QString());
  EXPECT_EQ(client->imgConnection->accessibleDescription(), QString());

  TConnection& port = *comSlot.connectionInfo;
  port.comportStatus = c0mPortOpened;
  redraw(comSlot, com, Lamp::Green);
  // A port status outside the known list gives a grey lamp and an empty port text.
  port.comportStatus = static_cast<TC0mPortStatus>(9);
  redraw(comSlot, com, Lamp::Grey);
  EXPECT_EQ(com->lblPortInfo->text(), QString());

  // "Сервер №1" as the service sends it: Windows-1251 bytes.
  relay.datasourceChannelState = dcsClosed;
  relay.datasourceCloseReason = crClosedDueToInterferedTunnel;
  relay.datasourceChannelStateExtendedString.Set(
      "\xD1\xE5\xF0\xE2\xE5\xF0 \xB9"
      "1");
  // With this close reason a set waitDialog shows a plain message whose text is the same as the
  // label, not a question.
  relay.waitDialog = true;
  redraw(clientSlot, client, Lamp::Red);
  const QString expected = QStringLiteral(
      "Тунель закрыт: Туннель закрыт из-за того, что с ip адреса Сервер №1 был открыт новый туннель, с "
      "конфликтующими настройками");
  EXPECT_EQ(client->lblTunnelInfo->text(), expected);
  ASSERT_EQ(boxes.texts.size(), 1u);
  EXPECT_EQ(QString::fromStdString(boxes.texts[0]), expected);

  // The other close reason asks the question instead, and it must show the same server text.
  relay.datasourceCloseReason = crClosedDueToOpenErrorDueToInterferedTunnel;
  relay.waitDialog = true;
  boxes.answer = QMessageBox::Yes;
  redraw(clientSlot, client, Lamp::Red);
  ASSERT_EQ(boxes.texts.size(), 2u);
  EXPECT_NE(QString::fromStdString(boxes.texts[1]).indexOf(QStringLiteral("с ip-адреса Сервер №1 уже")), -1);
}

TEST_F(WindowTest, TheSettingsMenuOpensTheRelayServerInConfigurationModeOnlyAndTellsVersionAndPlaces) {
  SaveAppliedTunnels({"ONE"});
  TfrmOrvalisTunnel& main = Open();
  ASSERT_TRUE(main.Manager()->Working());
  EXPECT_FALSE(main.actRelayServer->isEnabled());
  int dialogs = 0;
  // A 5 ms timer rejects any relay settings dialog that becomes the active modal widget and counts
  // it, so each exec returns.
  QTimer closer;
  closer.setInterval(5);
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (auto* dialog = qobject_cast<TfrmRelaySettings*>(QApplication::activeModalWidget())) {
      ++dialogs;
      dialog->reject();
    }
  });
  closer.start();
  main.ShowRelaySettings();
  // In work mode the action is disabled, and calling the slot directly opens no dialog either.
  EXPECT_EQ(dialogs, 0);

  main.btnConfig->click();
  EXPECT_TRUE(main.actRelayServer->isEnabled());
  main.actRelayServer->trigger();
  // In configuration mode the action opens exactly one dialog.
  EXPECT_EQ(dialogs, 1);

  main.actAbout->trigger();
  ASSERT_EQ(boxes.texts.size(), 1u);
  const QString about = QString::fromStdString(boxes.texts[0]);
  EXPECT_TRUE(about.startsWith(QStringLiteral("Orvalis Tunnel ") +
                               QString::fromUtf8(kProgramVersion.data(), kProgramVersion.size())))
      << about.toStdString();
  // The About text names the settings file's path and the Qt version the program runs with.
  EXPECT_TRUE(about.contains(QString::fromStdString(PathUtf8(parts.settingsFile)))) << about.toStdString();
  EXPECT_TRUE(about.contains(QStringLiteral("Qt ") + QString::fromLatin1(qVersion())));
}

TEST_F(WindowTest, TheLanguageIsSavedForTheNextStartAndTheWindowSpeaksEnglishWithIt) {
  {
    TfrmOrvalisTunnel& main = Open();
    // The empty-list hint is shown while there are no tunnels and hides once one is added.
    EXPECT_TRUE(main.lblEmptyHint->isVisible());
    main.actEnglish->trigger();
    // Choosing English shows one message, saves the language and leaves the current texts as they
    // are.
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(SavedLanguage(*OpenIniFile(parts.settingsFile)), kEnglish);
    EXPECT_EQ(main.btnAddTunnel->text(), QStringLiteral("Добавить туннель"));  // from the next start on
    main.btnAddTunnel->click();
    EXPECT_FALSE(main.lblEmptyHint->isVisible());
  }
  window.reset();
  // The settings file is removed, so the English of the next start comes from InstallLanguage.
  // SaveAppliedTunnels then writes a new file.
  std::filesystem::remove(parts.settingsFile);

  // The next start, in English: the window's own texts and the tunnels' texts alike.
  const auto english = InstallLanguage(kEnglish);
  // An empty result would mean no English texts were found. The value is held for the rest of the
  // test.
  ASSERT_FALSE(english.empty());
  SaveAppliedTunnels({"ONE"});
  TfrmOrvalisTunnel& main = Open();
  EXPECT_EQ(main.btnConfig->text(), QStringLiteral("Configure"));
  EXPECT_EQ(main.btnSettings->text(), QStringLiteral("Settings"));
  EXPECT_EQ(TunnelFrames()[0]->lblTunnelName->text(), QStringLiteral("Tunnel: 1"));
  const SlotPanel& clientSlot = *main.Manager()->Tunnels()[0]->Slots()[0];
  TConnection& relay = *clientSlot.connectionInfo;
  relay.orvConnectionStatus = orvDisconnected;
  relay.orvCloseReason = orvCloseReason_ConnectionError;
  PostNotification(clientSlot.FrameHandle(), WM_SLOT_STATUS);
  ProcessPosted();
  // Texts the slot panels build from status also come out in English, not only the window's fixed
  // texts.
  EXPECT_EQ(SlotFrame(*main.Manager()->Tunnels()[0], clientSlot)->lblTunnelInfo->text(),
            QStringLiteral("Not connected to the server: Cannot connect to the server"));
}

TEST_F(WindowTest, TheTrayMenuOpensTheWindowTogglesTheMonitorAndQuits) {
  SaveAppliedTunnels({"ONE"});
  TfrmOrvalisTunnel& main = Open();
  // The tray icon's context menu is the window's tray menu.
  ASSERT_EQ(main.TrayIcon()->contextMenu(), main.mnuTray);
  main.showMinimized();
  ASSERT_TRUE(ProcessUntil([&] { return !main.isVisible(); }));
  // Open restores the window and hides the tray icon again.
  main.actTrayOpen->trigger();
  EXPECT_TRUE(main.isVisible());
  EXPECT_FALSE(main.TrayIcon()->isVisible());
  // Two presses of the monitor entry show and then hide the monitor.
  main.actTrayMonitor->trigger();
  EXPECT_TRUE(monitor.isVisible());
  main.actTrayMonitor->trigger();
  EXPECT_FALSE(monitor.isVisible());
  // Quit closes the window and ends work.
  main.actTrayQuit->trigger();
  EXPECT_FALSE(main.isVisible());
  EXPECT_FALSE(main.Manager()->Working());
}

TEST_F(WindowTest, AScreenReaderFindsTheNewControlsByTheirVisibleText) {
  SaveAppliedTunnels({"ONE"});
  TfrmOrvalisTunnel& main = Open();
  main.btnConfig->click();
  // The names are collected from the whole accessibility tree, so each control must be named by
  // its visible text.
  const QStringList names = AccessibleNames(QAccessible::queryAccessibleInterface(&main));
  for (const QString& wanted : {QStringLiteral("Настройки"), QStringLiteral("Показать: Ключ туннеля"),
                                QStringLiteral("Ключ туннеля"), QStringLiteral("Конфигурировать")})
    EXPECT_TRUE(names.contains(wanted)) << wanted.toStdString();

  // The menu's entries are in the tree only while it is shown, so it is popped up, waited for and
  // hidden once the names are read.
  main.mnuSettings->popup(main.btnSettings->mapToGlobal(QPoint(0, 0)));
  ASSERT_TRUE(ProcessUntil([&] { return main.mnuSettings->isVisible(); }));
  const QStringList entries = AccessibleNames(QAccessible::queryAccessibleInterface(main.mnuSettings));
  main.mnuSettings->hide();
  for (const QString& wanted :
       {QStringLiteral("Сервер…"), QStringLiteral("О программе"), QStringLiteral("Язык (Language)")})
    EXPECT_TRUE(entries.contains(wanted)) << wanted.toStdString();
}

TEST_F(WindowTest, TheConnectionSettingsDialogWritesTheRuleAndKeepsThePortOnCancel) {
  TfrmOrvalisTunnel& main = Open();
  // ShowSetting loads from the settings file. With no file yet, the refuse-all rule is checked.
  firewall.ShowSetting();
  EXPECT_TRUE(firewall.ruleRefuseAll->isChecked());  // no file: the rule is off, every IMEI refused
  firewall.ruleAllowAll->setChecked(true);
  // OK writes the rule, and reopening must show it read back.
  firewall.btnOKClick();
  firewall.ShowSetting();
  EXPECT_TRUE(firewall.ruleAllowAll->isChecked());
  firewall.ruleRefuseAll->setChecked(true);
  // The list holds blank and space-only lines. Entries are keyed by their line index, so "222" on
  // the fourth line lands in sec3.
  firewall.IMEIExceptionList->setPlainText(QStringLiteral("111\n\n  \n222"));
  firewall.btnOKClick();
  EXPECT_FALSE(firewall.isVisible());
  const auto ini = OpenIniFile(parts.settingsFile);
  EXPECT_EQ(ini->ReadString("General", "AllowAllIMEI", ""), "0");
  EXPECT_EQ(ini->ReadString("ExceptionList", "sec0", ""), "111");
  EXPECT_EQ(ini->ReadString("ExceptionList", "sec3", ""), "222");

  firewall.ShowSetting();
  EXPECT_TRUE(firewall.ruleRefuseAll->isChecked());
  // The port set before Cancel still reaches the connection settings.
  firewall.edtDestServerPort->setValue(5000);
  firewall.btnCancelClick();
  EXPECT_EQ(main.ConnectionSettings()->IncomingPort(), 5000);
}

}  // namespace
}  // namespace orv::test
