// The relay service settings dialog over a settings file in a folder of the test's own: loading, the
// refusal of bad values in the dialog, the save, Cancel, the key's show/hide toggle and the keyboard.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "session/relay_session.h"
#include "settings/relay_settings.h"
#include "support/test_support.h"
#include "support/tunnel_fakes.h"
#include "ui/relay_settings_dialog.h"
#include "ui/secret_toggle.h"
#include "window_fixture.h"

namespace orv::test {
namespace {

// Thirty-two hex digits. The refusal cases below turn away keys of 4, 34 and 0 characters, so only
// this length passes.
constexpr char kGoodKey[] = "000102030405060708090a0b0c0d0e0f";
// CRLF line ends, kept byte for byte, so the tests can check that a refused save or a Cancel
// leaves the file exactly as written.
constexpr char kStored[] =
    "[Relay]\r\nDefaultServer=stored.example:1000\r\nInitialKey=4F7276616C697344656D6F4B65792121\r\n";

// Binary mode, so CRLF comes back unchanged. A missing file cannot be opened and gives an empty
// string, which CancelWritesNothing relies on.
std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream closes at the end of the statement, so the file is complete before the next
// line reads it. trunc drops any longer earlier content.
void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Replaces the field's text as a user does: select all, then type each character.
void Type(QLineEdit* field, const QString& text) {
  field->setFocus();
  // Selecting all first makes the first typed character replace the old text instead of adding to
  // it.
  field->selectAll();
  // Empty text sends no character events, so Delete is needed to clear the selection.
  if (text.isEmpty()) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
    QCoreApplication::sendEvent(field, &press);
  }
  for (const QChar c : text) {
    // QLineEdit inserts the event's text, so the key code does not matter here.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
    QCoreApplication::sendEvent(field, &press);
  }
}

class RelaySettingsDialogTest : public testing::Test {
 protected:
  // The loops reopen the same dialog case after case, so Load must overwrite what the previous
  // case left in the fields. ProcessPosted lets focus and visibility settle before they are
  // checked.
  void Open() {
    dialog.Load();
    dialog.show();
    ProcessPosted();
  }
  // A button click runs the same path as a user's press, including the dialog's check of the
  // values.
  void Press(QDialogButtonBox::StandardButton button) { dialog.buttonBox->button(button)->click(); }
  // The file is opened fresh on each call, so what is read back is what reached the disk.
  std::unique_ptr<IniFile> File() const { return OpenIniFile(file); }

  TempFolder folder;
  std::filesystem::path file = folder.path() / "settings.cfg";
  bool writable = true;
  // Members are set up in declaration order, so folder, file and writable exist before the dialog,
  // which is destroyed before them. Only calls with create true are sent to the broken path;
  // loading still reads the real file.
  TfrmRelaySettings dialog{[this](bool create) {
    // A write under a plain file fails as a write to a missing or read-only folder does.
    if (create && !writable) {
      // Opening a file under a plain file cannot succeed, so the dialog's save fails.
      WriteBytes(folder.path() / "not-a-folder", "a file where a folder would be");
      return OpenIniFile(folder.path() / "not-a-folder" / "settings.cfg");
    }
    return OpenIniFile(file);
  }};
};

TEST_F(RelaySettingsDialogTest, LoadsTheStoredValuesOrTheDefaultsWithTheKeyMasked) {
  const struct {
    const char* name;
    const char* file;  // nullptr: none
    const char* server;
    const char* key;
  } cases[] = {
      {"no file", nullptr, "127.0.0.1", "4f7276616c697344656d6f4b65792121"},
      {"stored", kStored, "stored.example:1000", "4F7276616C697344656D6F4B65792121"},
      // Shown as they are, for the user to mend.
      {"unreadable", "[Relay]\r\nDefaultServer=bad host\r\nInitialKey=12 34\r\n", "bad host", "12 34"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a file that does not exist is not an error, so the "no file" case starts with no
    // file.
    std::filesystem::remove(file);
    if (c.file) WriteBytes(file, c.file);
    // The key is left shown before each load to prove that Load masks it again.
    dialog.btnShowKey->SetShown(true);
    Open();
    // The stored key keeps its upper case, while the default one is lower case. Loaded text is
    // shown as written, not rewritten.
    EXPECT_EQ(dialog.edtServer->text(), QString::fromUtf8(c.server));
    EXPECT_EQ(dialog.edtInitialKey->text(), QString::fromUtf8(c.key));
    EXPECT_EQ(dialog.edtInitialKey->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(dialog.lblError->isVisible());
    EXPECT_EQ(dialog.focusWidget(), dialog.edtServer);
  }
  EXPECT_EQ(dialog.objectName(), QStringLiteral("frmRelaySettings"));
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Сервер"));
}

TEST_F(RelaySettingsDialogTest, ABadValueIsRefusedInTheDialogWithItsReasonAndNothingIsWritten) {
  const struct {
    const char* server;
    const char* key;
    bool keyAtFault;
    const char* says;  // a part of the message
  } cases[] = {
      {"relay.example:0", kGoodKey, false, "Порт 0"},
      {"relay.example:65536", kGoodKey, false, "Порт 65536"},
      {"relay.example:", kGoodKey, false, "номер порта"},
      {":80", kGoodKey, false, "имя или адрес"},
      {"", kGoodKey, false, "Укажите адрес"},
      {"re lay.example", kGoodKey, false, "пробелов"},
      {"[::1]:80", kGoodKey, false, "IPv6"},
      {"::1", kGoodKey, false, "IPv6"},
      {"my_relay", kGoodKey, false, "«_»"},
      {"300.1.1.1", kGoodKey, false, "не адрес IPv4"},
      {"relay.example", "0001", true, "введено знаков: 4"},
      {"relay.example", "000102030405060708090a0b0c0d0e0fff", true, "введено знаков: 34"},
      {"relay.example", "00010203040506070809 a0b0c0d0e0f", true, "а не « »"},
      {"relay.example", "zz0102030405060708090a0b0c0d0e0f", true, "а не «z»"},
      {"relay.example", "", true, "введено знаков: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.server) + " / " + c.key);
    // The stored file is restored for each case, so the byte comparison below is made against a
    // known content.
    WriteBytes(file, kStored);
    Open();
    Type(dialog.edtServer, QString::fromUtf8(c.server));
    Type(dialog.edtInitialKey, QString::fromUtf8(c.key));
    Press(QDialogButtonBox::Ok);

    EXPECT_TRUE(dialog.isVisible());
    // A refused OK neither accepts nor closes the dialog.
    EXPECT_NE(dialog.result(), QDialog::Accepted);
    EXPECT_TRUE(dialog.lblError->isVisible());
    EXPECT_TRUE(dialog.lblError->text().contains(QString::fromUtf8(c.says))) << dialog.lblError->text().toStdString();
    // Focus goes to the field at fault, so the user lands where the fix is needed.
    QLineEdit* bad = c.keyAtFault ? dialog.edtInitialKey : dialog.edtServer;
    EXPECT_EQ(dialog.focusWidget(), bad);
    // The error text becomes the field's accessible description, so a screen reader reads the
    // reason on the focused field.
    EXPECT_EQ(bad->accessibleDescription(), dialog.lblError->text());
    // What the user typed stays for mending.
    EXPECT_EQ(dialog.edtServer->text(), QString::fromUtf8(c.server));
    EXPECT_EQ(dialog.edtInitialKey->text(), QString::fromUtf8(c.key));
    EXPECT_EQ(ReadBytes(file), kStored);

    // Mending a value takes the stale message away; the field is described by its hint again.
    const QString message = dialog.lblError->text();
    // Any edit hides the message, valid or not. For example, "relay.example:0" becomes
    // "relay.example:00" and "0001" becomes "00010", and both lose the message.
    Type(bad, bad->text() + QStringLiteral("0"));
    EXPECT_FALSE(dialog.lblError->isVisible());
    EXPECT_NE(bad->accessibleDescription(), message);
    EXPECT_FALSE(bad->accessibleDescription().isEmpty());
  }
}

TEST_F(RelaySettingsDialogTest, GoodValuesAreSavedAsTheSessionWillReadThem) {
  const struct {
    const char* typed;
    const char* host;
    int32_t port;
  } cases[] = {
      {"relay.example.net:12900", "relay.example.net", 12900},
      {"  10.0.0.1  ", "10.0.0.1", kDefaultRelayPort},  // blanks around are dropped, as a paste brings them
      {"Relay-1.Example:1", "Relay-1.Example", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    // Other is a key the dialog does not own. It must survive the save, while DefaultServer is
    // replaced.
    WriteBytes(file, "[Relay]\r\nOther=kept\r\nDefaultServer=old\r\n");
    Open();
    Type(dialog.edtServer, QString::fromUtf8(c.typed));
    Type(dialog.edtInitialKey, QString::fromUtf8(kGoodKey));
    Press(QDialogButtonBox::Ok);

    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    const auto ini = File();
    // The key is stored so that reading it back gives the same bytes as the typed hex.
    EXPECT_EQ(ReadInitialRelayKey(*ini), FromHex(kGoodKey));
    EXPECT_EQ(ini->ReadString("Relay", "Other", ""), "kept");
    const ServerChoice choice = ParseServerText(ReadDefaultRelayServer(*ini), kDefaultRelayPort);
    EXPECT_EQ(choice.host, c.host);
    EXPECT_EQ(choice.port, c.port);
  }
}

TEST_F(RelaySettingsDialogTest, CancelWritesNothing) {
  for (const bool fileExists : {false, true}) {
    SCOPED_TRACE(fileExists);
    std::filesystem::remove(file);
    if (fileExists) WriteBytes(file, kStored);
    Open();
    Type(dialog.edtServer, QStringLiteral("other.example"));
    Type(dialog.edtInitialKey, QString::fromUtf8(kGoodKey));
    Press(QDialogButtonBox::Cancel);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    // Cancel must not create a file where none existed.
    EXPECT_EQ(std::filesystem::exists(file), fileExists);
    // With no file, ReadBytes gives "", so both branches compare exact bytes.
    EXPECT_EQ(ReadBytes(file), fileExists ? kStored : "");
  }
}

TEST_F(RelaySettingsDialogTest, AFailedWriteIsToldInTheDialogWhichStaysOpen) {
  // This is set before Open. Only the save asks the factory with create true, so loading is
  // unaffected.
  writable = false;
  Open();
  Type(dialog.edtServer, QStringLiteral("relay.example"));
  // No file exists, so the key field keeps its loaded default, and only the server needs typing.
  Press(QDialogButtonBox::Ok);
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_NE(dialog.result(), QDialog::Accepted);
  EXPECT_TRUE(dialog.lblError->isVisible());
  EXPECT_TRUE(dialog.lblError->text().startsWith(QStringLiteral("Настройки не сохранены: ")))
      << dialog.lblError->text().toStdString();
  QPushButton* ok = dialog.buttonBox->button(QDialogButtonBox::Ok);
  // The fault lies in no field, so focus and the accessible description go to OK.
  EXPECT_EQ(dialog.focusWidget(), ok);
  EXPECT_EQ(ok->accessibleDescription(), dialog.lblError->text());
  EXPECT_EQ(dialog.edtServer->text(), QStringLiteral("relay.example"));

  writable = true;  // the cause mended, OK again saves
  // A second OK on the same open dialog tries the save again. It succeeds once the factory is
  // writable.
  Press(QDialogButtonBox::Ok);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(ReadDefaultRelayServer(*File()), "relay.example");
}

TEST_F(RelaySettingsDialogTest, TheToggleShowsAndHidesTheKeyWithoutChangingIt) {
  WriteBytes(file, kStored);
  Open();
  QLineEdit* key = dialog.edtInitialKey;
  const QString stored = key->text();
  // This name is taken in the masked state and compared after each toggle.
  const QString shownName = dialog.btnShowKey->accessibleName();
  EXPECT_EQ(key->echoMode(), QLineEdit::Password);
  dialog.btnShowKey->click();
  EXPECT_EQ(key->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(key->text(), stored);
  EXPECT_NE(dialog.btnShowKey->accessibleName(), shownName);
  dialog.btnShowKey->click();
  EXPECT_EQ(key->echoMode(), QLineEdit::Password);
  EXPECT_EQ(key->text(), stored);
  EXPECT_EQ(dialog.btnShowKey->accessibleName(), shownName);

  // Masked, one character typed at the end mends the key and keeps the rest.
  key->setFocus();
  // Moves the cursor to the end without selecting anything.
  key->end(false);
  QKeyEvent backspace(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier);
  QCoreApplication::sendEvent(key, &backspace);
  QKeyEvent digit(QEvent::KeyPress, Qt::Key_2, Qt::NoModifier, QStringLiteral("2"));
  QCoreApplication::sendEvent(key, &digit);
  // Backspace removes only the last character, even in Password mode. The stored key ending "2121"
  // becomes one ending "2122".
  EXPECT_EQ(key->text(), stored.chopped(1) + QStringLiteral("2"));
}

// Every control is on the Tab chain in reading order, and a screen reader finds each by its visible text.
TEST_F(RelaySettingsDialogTest, EveryControlIsReachableByTabAndFoundByItsVisibleText) {
  Open();
  std::vector<QWidget*> chain;
  QWidget* widget = dialog.edtServer;
  // The loop walks the focus ring once, from edtServer back to it. It keeps only visible widgets
  // that Tab can reach.
  do {
    if (widget->focusPolicy() & Qt::TabFocus && widget->isVisible()) chain.push_back(widget);
    widget = widget->nextInFocusChain();
  } while (widget != dialog.edtServer);
  const std::vector<QWidget*> expected = {dialog.edtServer, dialog.edtInitialKey, dialog.btnShowKey};
  // Five means the three fields plus OK and Cancel. The buttons' place in the chain is not fixed,
  // because QDialogButtonBox orders them by platform.
  ASSERT_GE(chain.size(), 5u);
  EXPECT_EQ(std::vector<QWidget*>(chain.begin(), chain.begin() + 3), expected);
  for (const auto button : {QDialogButtonBox::Ok, QDialogButtonBox::Cancel})
    EXPECT_NE(std::find(chain.begin(), chain.end(), dialog.buttonBox->button(button)), chain.end());

  // Each label's text (without its mnemonic and colon) names its field.
  QAccessibleInterface* root = QAccessible::queryAccessibleInterface(&dialog);
  ASSERT_TRUE(root);
  // Depth-first search over the accessible tree. It skips the root, whose name may match the
  // title, and nodes without a widget, and returns the first match.
  const auto findByName = [&](const QString& name) -> QObject* {
    std::vector<QAccessibleInterface*> open = {root};
    while (!open.empty()) {
      QAccessibleInterface* node = open.back();
      open.pop_back();
      if (node->text(QAccessible::Name) == name && node->object() != nullptr && node != root) return node->object();
      for (int i = 0; i < node->childCount(); ++i)
        if (QAccessibleInterface* child = node->child(i)) open.push_back(child);
    }
    return nullptr;
  };
  for (QLabel* label : dialog.findChildren<QLabel*>()) {
    if (!label->buddy()) continue;
    // For example, a label "&Key:" yields "Key", which is the text a user sees.
    const QString visible = label->text().remove(QLatin1Char('&')).remove(QLatin1Char(':'));
    EXPECT_EQ(findByName(visible), label->buddy()) << visible.toStdString();
  }
  // The toggle's name joins its own text with a suffix naming the key field, so it stays distinct
  // as the text changes.
  EXPECT_EQ(findByName(dialog.btnShowKey->text() + QStringLiteral(": начальный ключ")), dialog.btnShowKey);
  // No control on the Tab chain may be without a name.
  for (QWidget* control : chain) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control);
    ASSERT_TRUE(accessible);
    EXPECT_FALSE(accessible->text(QAccessible::Name).isEmpty()) << control->objectName().toStdString();
  }
}

}  // namespace
}  // namespace orv::test
