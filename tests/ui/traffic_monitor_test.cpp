// The traffic monitor window: its size (first opening and remembered), its font, its buttons and the
// save to a file.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QClipboard>
#include <QFileDialog>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "core/trafficMonU.h"
#include "settings/ini_file.h"
#include "support/tunnel_fakes.h"
#include "ui/traffic_monitor.h"
#include "window_fixture.h"

namespace orv::test {
namespace {

std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Converts through the narrow path string, used to pass temp-folder paths to the monitor.
QString Path(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

class TrafficMonitorTest : public testing::Test {
 protected:
  // Drains log lines left by earlier tests, so that only this test's lines are shown.
  TrafficMonitorTest() { TakePendingLogText(); }
  // LogEnabled is global. It is switched off and drained so the next test starts clean.
  ~TrafficMonitorTest() override {
    LogEnabled = false;
    TakePendingLogText();
  }

  // The factory ignores the create flag and always opens the given file.
  std::function<std::unique_ptr<IniFile>(bool)> Settings(std::filesystem::path file) {
    return [file](bool) { return OpenIniFile(file); };
  }
  std::string Stored(const char* key) {
    return OpenIniFile(settingsFile)->ReadString(TfrmTrafficMonitor::kSettingsSection, key, "<none>");
  }
  // Shown, with the lines written since logging went on.
  static void ShowWithLog(TfrmTrafficMonitor& monitor) {
    monitor.show();
    // Pending lines are shown only after the window is exposed, so sizes and scroll bars are
    // measured on a real layout.
    ASSERT_TRUE(ProcessUntil([&] { return monitor.windowHandle() && monitor.windowHandle()->isExposed(); }));
    monitor.ShowPendingLines();
    ProcessPosted();
  }

  TempFolder folder;
  std::filesystem::path settingsFile = folder.path() / "settings.cfg";
  BoxAnswerer boxes;
};

TEST_F(TrafficMonitorTest, OpensWithATypicalDataLineWholeInAFixedWidthFont) {
  TfrmTrafficMonitor monitor;
  LogEnabled = true;
  // The explicit length 16 keeps the embedded zero byte. Without it, the string would stop after 4
  // bytes.
  const std::string chunk("\x01\x03\x02\x00\x2A\x38\x5B\xFF\x10\x20\x30\x40\x50\x60\x70\x80", 16);
  WriteLog("Tunnel 12 port COM10 R " + HexText(chunk));
  ShowWithLog(monitor);

  EXPECT_TRUE(QFontInfo(monitor.Memo()->font()).fixedPitch());
  QPlainTextEdit& memo = *monitor.Memo();
  ASSERT_EQ(memo.blockCount(), 1);
  // A maximum of 0 means the whole line fits without horizontal scrolling.
  EXPECT_EQ(memo.horizontalScrollBar()->maximum(), 0) << memo.toPlainText().toStdString();
  // The viewport must hold kShownLines lines at the memo font's line spacing.
  EXPECT_GE(memo.viewport()->height(), QFontMetricsF(memo.font()).lineSpacing() * TfrmTrafficMonitor::kShownLines);
  const QSize screen = monitor.screen()->availableGeometry().size();
  EXPECT_LE(monitor.width(), screen.width());
  EXPECT_LE(monitor.height(), screen.height());

  // Sized for the line, not for the screen: a chunk half as long again needs the scroll bar.
  WriteLog("Tunnel 12 port COM10 R " + HexText(std::string(24, '\x5A')));
  monitor.ShowPendingLines();
  EXPECT_TRUE(ProcessUntil([&] { return memo.horizontalScrollBar()->maximum() > 0; }));
}

TEST_F(TrafficMonitorTest, RemembersTheSizeTheUserLeftItAtOnlyOnceHidden) {
  // An unrelated section is written to check that the size save keeps it.
  OpenIniFile(settingsFile)->WriteString("Relay", "Address", "relay.example:9000");
  QSize left;
  {
    TfrmTrafficMonitor first;
    first.SetSettings(Settings(settingsFile));
    const QSize opened = first.size();
    EXPECT_EQ(opened, first.DefaultSize());
    ShowWithLog(first);
    // Hiding after no resize must write nothing.
    first.hide();  // not resized: nothing to write
    EXPECT_EQ(Stored("Width"), "<none>");

    ShowWithLog(first);
    // Shrunk by 40×30, but not below MinimumUsableSize. The ASSERT_NE guards against the clamp
    // bringing it back to the opened size, which would prove nothing.
    left = (opened - QSize(40, 30)).expandedTo(first.MinimumUsableSize());
    ASSERT_NE(left, opened);
    first.resize(left);
    ProcessPosted();
    // Only hiding or closing writes the size, not the resize itself.
    EXPECT_EQ(Stored("Width"), "<none>");  // a resize itself writes nothing
    first.close();
    EXPECT_EQ(Stored("Width"), std::to_string(left.width()));
    EXPECT_EQ(Stored("Height"), std::to_string(left.height()));
  }
  EXPECT_EQ(OpenIniFile(settingsFile)->ReadString("Relay", "Address", ""), "relay.example:9000");

  TfrmTrafficMonitor second;
  second.SetSettings(Settings(settingsFile));
  // The stored size is applied by SetSettings, before any show.
  EXPECT_EQ(second.size(), left);
  ShowWithLog(second);
  const QSize larger = left + QSize(25, 15);
  second.resize(larger);
  second.hide();  // as Ctrl+O hides it
  EXPECT_EQ(Stored("Width"), std::to_string(larger.width()));
  EXPECT_EQ(Stored("Height"), std::to_string(larger.height()));
}

TEST_F(TrafficMonitorTest, ABadStoredSizeGivesTheOwnSizeOrOneWithinTheScreen) {
  enum Kind { kDefault, kMinimum, kScreen, kAsStored };
  struct Case {
    const char* width;
    const char* height;
    Kind widthKind;
    Kind heightKind;
  };
  // If either value is unreadable, out of int range or not positive, both dimensions fall back to
  // the default. "300" with an empty height gives the default width, not 300. Once both parse,
  // each is clamped on its own: "99999" × "1" gives the screen width and the minimum height.
  const Case cases[] = {
      {"-300", "400", kDefault, kDefault},
      {"0", "0", kDefault, kDefault},
      {"wide", "400", kDefault, kDefault},
      {"5000000000", "400", kDefault, kDefault},
      {"300", "", kDefault, kDefault},
      {"99999", "2147483647", kScreen, kScreen},
      {"1", "1", kMinimum, kMinimum},
      {"99999", "1", kScreen, kMinimum},
      {"2147483647", "2147483647", kScreen, kScreen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.width) + " x " + c.height);
    {
      // Scoped so the ini handle is released before the monitor opens the same file.
      std::unique_ptr<IniFile> ini = OpenIniFile(settingsFile);
      ini->WriteString(TfrmTrafficMonitor::kSettingsSection, "Width", c.width);
      ini->WriteString(TfrmTrafficMonitor::kSettingsSection, "Height", c.height);
    }
    TfrmTrafficMonitor monitor;
    monitor.SetSettings(Settings(settingsFile));
    const QSize screen = monitor.screen()->availableGeometry().size();
    const auto expected = [&](Kind kind, int byDefault, int minimum, int onScreen, const char* stored) {
      switch (kind) {
        case kDefault:
          return byDefault;
        case kMinimum:
          return minimum;
        case kScreen:
          return onScreen;
        case kAsStored:
          break;
      }
      // Reached only for kAsStored, which no case uses.
      return std::stoi(stored);
    };
    EXPECT_EQ(monitor.width(), expected(c.widthKind, monitor.DefaultSize().width(), monitor.MinimumUsableSize().width(),
                                        screen.width(), c.width));
    EXPECT_EQ(monitor.height(), expected(c.heightKind, monitor.DefaultSize().height(),
                                         monitor.MinimumUsableSize().height(), screen.height(), c.height));
  }
}

TEST_F(TrafficMonitorTest, ASizeThatCannotBeSavedIsLoggedAndTheMonitorClosesWithoutABox) {
  std::ofstream(folder.path() / "not-a-folder") << "a file where a folder would be";
  TfrmTrafficMonitor monitor;
  monitor.SetSettings(Settings(folder.path() / "not-a-folder" / "settings.cfg"));
  LogEnabled = true;
  ShowWithLog(monitor);
  // The resize gives close something to save.
  monitor.resize(monitor.size() + QSize(10, 10));
  monitor.close();
  ProcessPosted();
  EXPECT_FALSE(monitor.isVisible());
  // The failure message is still found in the pending log text, though logging ends up off.
  EXPECT_FALSE(LogEnabled);
  // The save failure must not open a message box.
  EXPECT_TRUE(boxes.texts.empty());
  EXPECT_NE(TakePendingLogText().find("The traffic monitor's size could not be saved: Unable to write to"),
            std::string::npos);
}

TEST_F(TrafficMonitorTest, ClearCopyAllAndSaveWorkOnTheShownLines) {
  TfrmTrafficMonitor monitor;
  LogEnabled = true;
  WriteLog("Tunnel 1 port COM3 R 0103000000044409");
  WriteLog("Туннель открыт — ключ принят");
  // The double space must survive into the shown text.
  WriteLog("Tunnel 1 tunnel  W 040C7A1B");
  ShowWithLog(monitor);
  const QString shown = monitor.Memo()->toPlainText();
  ASSERT_EQ(monitor.Memo()->blockCount(), 3);

  monitor.CopyAllButton()->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), shown);

  const std::filesystem::path saved = folder.path() / "lines.txt";
  // Earlier content longer than the new text checks that the save replaces the file instead of
  // overwriting it in place.
  std::ofstream(saved) << std::string(5000, 'x') << "\nwhat was there before\n";
  QString error;
  ASSERT_TRUE(monitor.SaveToFile(Path(saved), &error)) << error.toStdString();
  const std::string bytes = ReadBytes(saved);
  // The file holds the shown text as UTF-8, with one newline after the last line.
  EXPECT_EQ(bytes, (shown + QLatin1Char('\n')).toUtf8().toStdString());
  EXPECT_NE(bytes.find(": \xD0\xA2\xD1\x83\xD0\xBD\xD0\xBD\xD0\xB5\xD0\xBB\xD1\x8C \xD0\xBE\xD1\x82"),
            std::string::npos);
  // One newline per line, so no blank lines are added.
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 3);

  const std::filesystem::path unwritable = folder.path() / "no such folder" / "lines.txt";
  // A missing folder makes the save fail with an error text, and no file is created.
  EXPECT_FALSE(monitor.SaveToFile(Path(unwritable), &error));
  EXPECT_FALSE(error.isEmpty());
  EXPECT_FALSE(std::filesystem::exists(unwritable));

  monitor.ClearButton()->click();
  EXPECT_TRUE(monitor.Memo()->toPlainText().isEmpty());
  ASSERT_TRUE(monitor.SaveToFile(Path(saved), &error)) << error.toStdString();
  // After Clear the file is empty. The trailing newline comes only with text.
  EXPECT_EQ(ReadBytes(saved), "");
}

TEST_F(TrafficMonitorTest, TheSaveButtonAsksForAFileAndShowsWhyAWriteFailed) {
  // Qt's own dialog, which the test can answer, also where the system's would open (Windows, a desktop theme).
  struct QtDialogs {
    const bool before = QCoreApplication::testAttribute(Qt::AA_DontUseNativeDialogs);
    // The attribute's prior value is restored in the destructor, so later tests are not affected.
    QtDialogs() { QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, true); }
    ~QtDialogs() { QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, before); }
  } qtDialogs;
  TfrmTrafficMonitor monitor;
  LogEnabled = true;
  WriteLog("Tunnel 1 port COM3 R 0103000000044409");
  ShowWithLog(monitor);
  struct Case {
    const char* name;
    std::filesystem::path path;
    bool saves;
  };
  const Case cases[] = {
      {"a new file", folder.path() / "chosen.txt", true},
      {"a file in a folder that is a file", folder.path() / "chosen.txt" / "inner.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boxes.texts.clear();
    bool asked = false;
    // The file dialog is answered as a user would: a file chosen, then accepted.
    QTimer answer;
    // The timer polls every 5 ms, because the Save click blocks inside the modal dialog until it
    // is answered.
    answer.setInterval(5);
    QObject::connect(&answer, &QTimer::timeout, [&] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      // asked makes sure the dialog is answered only once, even if it stays active for another
      // tick.
      if (!dialog || asked) return;
      asked = true;
      dialog->selectFile(Path(c.path));
      static_cast<QDialog*>(dialog)->accept();  // public there, as the Save button calls it
    });
    answer.start();
    // This returns only after the timer has accepted the dialog and the save has run.
    monitor.SaveButton()->click();
    EXPECT_TRUE(asked);
    EXPECT_EQ(std::filesystem::is_regular_file(c.path), c.saves);
    // A failed save shows one box naming the file. A successful one shows none.
    ASSERT_EQ(boxes.texts.size(), c.saves ? 0u : 1u);
    if (!c.saves) {
      EXPECT_NE(boxes.texts[0].find("inner.txt"), std::string::npos) << boxes.texts[0];
    }
  }
}

TEST_F(TrafficMonitorTest, EveryControlIsReachedByTabAndNamedByItsText) {
  TfrmTrafficMonitor monitor;
  ShowWithLog(monitor);
  EXPECT_EQ(monitor.windowTitle(), QStringLiteral("Монитор трафика"));
  // The chain ends back at the memo, so Tab from Save wraps around.
  QWidget* const chain[] = {monitor.Memo(), monitor.ClearButton(), monitor.CopyAllButton(), monitor.SaveButton(),
                            monitor.Memo()};
  monitor.Memo()->setFocus(Qt::OtherFocusReason);
  for (size_t i = 0; i + 1 < std::size(chain); ++i) {
    ASSERT_EQ(monitor.focusWidget(), chain[i]) << i;
    QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
    // Tab is sent to the current widget. The memo must pass it on as a focus move instead of
    // inserting a tab character.
    QCoreApplication::sendEvent(chain[i], &tab);
    EXPECT_EQ(monitor.focusWidget(), chain[i + 1]) << i;
  }
  const std::pair<QWidget*, QString> named[] = {
      {monitor.ClearButton(), QStringLiteral("Очистить")},
      {monitor.CopyAllButton(), QStringLiteral("Копировать всё")},
      {monitor.SaveButton(), QStringLiteral("Сохранить в файл…")},
  };
  for (const auto& [widget, text] : named) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    ASSERT_NE(accessible, nullptr);
    // Each button's accessible name is its visible text.
    EXPECT_EQ(accessible->text(QAccessible::Name), text);
  }
  QAccessibleInterface* memo = QAccessible::queryAccessibleInterface(monitor.Memo());
  ASSERT_NE(memo, nullptr);
  // The memo has no visible text, but it must still have a name.
  EXPECT_FALSE(memo->text(QAccessible::Name).isEmpty());
}

}  // namespace
}  // namespace orv::test
