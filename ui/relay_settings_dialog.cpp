/*
 * A dialog for editing the relay server and the initial key. Load fills the fields with the
 * built-in values and then with the texts from the settings file. accept trims both fields and
 * checks the server before the key. It turns the first fault it finds into a message under the
 * fields, with focus on the field at fault. It saves and closes only when both checks pass and the
 * write succeeds. ShowError puts the message both in lblError and in the field's accessible
 * description. ClearError puts the hints back and runs at each load, each accept and each edit.
 */
#include "ui/relay_settings_dialog.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <exception>
#include <string>

#include "settings/relay_settings.h"
#include "ui/secret_toggle.h"

namespace orv {
namespace {

// A part of the user's text quoted in a message, cut so that one long word cannot widen the dialog.
QString Quoted(const std::string& part) {
  // A part of 30 characters shows as its first 24 followed by an ellipsis. Lengths are counted in
  // UTF-16 units.
  constexpr int kLongest = 24;
  const QString text = QString::fromStdString(part);
  return text.size() <= kLongest ? text : text.left(kLongest) + QChar(0x2026);
}

QLabel* HintLabel(const QString& text, const QString& name, QWidget* parent) {
  auto* hint = new QLabel(text, parent);
  hint->setObjectName(name);
  hint->setTextFormat(Qt::PlainText);
  QFont font = hint->font();
  // Nine tenths of the label's usual size.
  font.setPointSizeF(font.pointSizeF() * 0.9);
  hint->setFont(font);
  return hint;
}

}  // namespace

// openSettings_ is called with false when reading and with true when saving.
TfrmRelaySettings::TfrmRelaySettings(std::function<std::unique_ptr<IniFile>(bool create)> openSettings, QWidget* parent)
    : QDialog(parent), openSettings_(std::move(openSettings)) {
  setObjectName(QStringLiteral("frmRelaySettings"));
  setWindowTitle(tr("Сервер"));
  serverHint_ = tr("имя или адрес IPv4, при необходимости :порт");
  keyHint_ = tr("32 шестнадцатеричные цифры");

  auto* grid = new QGridLayout;
  auto* lblServer = new QLabel(tr("&Адрес сервера:"), this);
  lblServer->setObjectName(QStringLiteral("lblServer"));
  edtServer = new QLineEdit(this);
  edtServer->setObjectName(QStringLiteral("edtServer"));
  edtServer->setAccessibleName(tr("Адрес сервера"));
  edtServer->setAccessibleDescription(serverHint_);
  lblServer->setBuddy(edtServer);
  grid->addWidget(lblServer, 0, 0);
  grid->addWidget(edtServer, 0, 1, 1, 2);
  grid->addWidget(HintLabel(serverHint_, QStringLiteral("lblServerHint"), this), 1, 1, 1, 2);

  auto* lblInitialKey = new QLabel(tr("&Начальный ключ:"), this);
  lblInitialKey->setObjectName(QStringLiteral("lblInitialKey"));
  edtInitialKey = new QLineEdit(this);
  edtInitialKey->setObjectName(QStringLiteral("edtInitialKey"));
  edtInitialKey->setAccessibleName(tr("Начальный ключ"));
  edtInitialKey->setAccessibleDescription(keyHint_);
  // Wide enough for the whole key, shown or masked.
  const QFontMetrics metrics = edtInitialKey->fontMetrics();
  const QChar mask(edtInitialKey->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, edtInitialKey));
  // Takes the wider of 32 hex digits and 32 mask characters, plus 16 pixels, so the whole key fits
  // whether shown or masked.
  edtInitialKey->setMinimumWidth(qMax(metrics.horizontalAdvance(QStringLiteral("0123456789abcdef0123456789abcdef")),
                                      metrics.horizontalAdvance(QString(32, mask))) +
                                 16);
  lblInitialKey->setBuddy(edtInitialKey);
  btnShowKey = new SecretToggle(edtInitialKey, tr("начальный ключ"), this);
  btnShowKey->setObjectName(QStringLiteral("btnShowKey"));
  grid->addWidget(lblInitialKey, 2, 0);
  grid->addWidget(edtInitialKey, 2, 1);
  grid->addWidget(btnShowKey, 2, 2);
  grid->addWidget(HintLabel(keyHint_, QStringLiteral("lblKeyHint"), this), 3, 1, 1, 2);
  grid->setColumnStretch(1, 1);

  lblError = new QLabel(this);
  lblError->setObjectName(QStringLiteral("lblError"));
  lblError->setTextFormat(Qt::PlainText);  // it quotes what the user typed
  lblError->setWordWrap(true);
  QPalette red = lblError->palette();
  red.setColor(QPalette::WindowText, QColor(0xC0, 0x00, 0x00));
  lblError->setPalette(red);
  // Stays hidden until ShowError fills it.
  lblError->hide();

  buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttonBox->setObjectName(QStringLiteral("buttonBox"));
  // accepted goes to the accept override, which checks the values before the dialog can close.
  connect(buttonBox, &QDialogButtonBox::accepted, this, &TfrmRelaySettings::accept);
  connect(buttonBox, &QDialogButtonBox::rejected, this, &TfrmRelaySettings::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  layout->addWidget(lblError);
  layout->addStretch();
  layout->addWidget(buttonBox);

  setTabOrder(edtServer, edtInitialKey);
  setTabOrder(edtInitialKey, btnShowKey);
  // The tab order is fixed here, so it does not depend on the order the widgets were made.
  setTabOrder(btnShowKey, buttonBox);
  // A message about a value the user is mending would soon be stale.
  connect(edtServer, &QLineEdit::textEdited, this, &TfrmRelaySettings::ClearError);
  connect(edtInitialKey, &QLineEdit::textEdited, this, &TfrmRelaySettings::ClearError);
}

void TfrmRelaySettings::Load() {
  ClearError();
  // Each Load starts with the key masked.
  btnShowKey->SetShown(false);
  edtServer->setText(QString::fromUtf8(kDefaultRelayServer.data(), static_cast<qsizetype>(kDefaultRelayServer.size())));
  // The built-in values go in first, so a failed read below leaves them in place.
  edtInitialKey->setText(QString::fromUtf8(kDemoRelayKeyHex.data(), static_cast<qsizetype>(kDemoRelayKeyHex.size())));
  try {
    const std::unique_ptr<IniFile> ini = openSettings_(false);
    // Raw texts, not the parsed key: an unreadable key is shown for the user to mend.
    const std::string server = ReadDefaultRelayServer(*ini);
    const std::string key = ini->ReadString(kRelaySection, kInitialKeyKey, kDemoRelayKeyHex);
    edtServer->setText(QString::fromStdString(server));
    edtInitialKey->setText(QString::fromStdString(key));
  } catch (const std::exception& error) {
    // If the read fails, the built-in values stay and the message points at the server field.
    ShowError(edtServer, tr("Настройки не прочитаны: %1").arg(QString::fromStdString(error.what())));
  }
  edtServer->setFocus();
}

void TfrmRelaySettings::accept() {
  ClearError();
  // Blanks at either end are dropped before checking and saving, so " host " is saved as "host".
  const QString server = edtServer->text().trimmed();
  const QString key = edtInitialKey->text().trimmed();
  // The server is checked first and only one problem is shown at a time. `return ShowError(...)`
  // leaves the dialog open.
  if (const QString problem = ServerProblem(server); !problem.isEmpty()) return ShowError(edtServer, problem);
  if (const QString problem = KeyProblem(key); !problem.isEmpty()) return ShowError(edtInitialKey, problem);
  try {
    // If the save throws, the dialog stays open with the values as typed.
    SaveRelaySettings(*openSettings_(true), server.toStdString(), key.toStdString());
  } catch (const std::exception& error) {  // a failed write, or no folder for the file
    // The message is attached to OK because neither field is at fault.
    return ShowError(buttonBox->button(QDialogButtonBox::Ok),
                     tr("Настройки не сохранены: %1").arg(QString::fromStdString(error.what())));
  }
  // Reached only after a save that did not throw.
  QDialog::accept();
}

QString TfrmRelaySettings::ServerProblem(const QString& server) const {
  // An empty optional means the address passed every check.
  const std::optional<RelayServerProblem> problem = CheckRelayServer(server.toStdString());
  if (!problem) return {};
  // Cut before use, so no message can widen the dialog.
  const QString part = Quoted(problem->part);
  switch (problem->fault) {
    case RelayServerFault::kEmpty:
      return tr("Укажите адрес сервера.");
    case RelayServerFault::kBlank:
      return tr("В адресе сервера не должно быть пробелов.");
    case RelayServerFault::kIPv6:
      return tr("Адреса IPv6 не поддерживаются: укажите имя сервера или адрес IPv4.");
    case RelayServerFault::kNoHost:
      return tr("Перед двоеточием укажите имя или адрес сервера.");
    case RelayServerFault::kNoPort:
      return tr("После двоеточия укажите номер порта от 1 до 65535.");
    case RelayServerFault::kPortNotNumber:
      return tr("Порт «%1» — не число: укажите номер от 1 до 65535.").arg(part);
    case RelayServerFault::kPortOutOfRange:
      return tr("Порт %1 вне допустимых пределов: от 1 до 65535.").arg(part);
    case RelayServerFault::kBadIPv4:
      return tr("«%1» — не адрес IPv4: нужны четыре числа от 0 до 255 через точку, без ведущих нулей.").arg(part);
    case RelayServerFault::kBadCharacter:
      return tr("Знак «%1» недопустим в имени сервера: только латинские буквы, цифры, дефис и точка.").arg(part);
    case RelayServerFault::kEmptyLabel:
      return tr("В имени сервера лишняя точка: между точками должно быть хотя бы по одному знаку.");
    case RelayServerFault::kLongLabel:
      return tr("Часть имени сервера «%1» длиннее 63 знаков.").arg(part);
    case RelayServerFault::kLongName:
      return tr("Имя сервера длиннее 253 знаков.");
    case RelayServerFault::kHyphenAtEdge:
      return tr("Часть имени сервера «%1» не может начинаться или кончаться дефисом.").arg(part);
  }
  // Reached only for a fault value that none of the cases names.
  return tr("Адрес сервера не подходит.");
}

QString TfrmRelaySettings::KeyProblem(const QString& key) const {
  if (ParseRelayKeyHex(key.toStdString())) return {};
  // A key that fails to parse is first searched for its first non-hex character.
  for (qsizetype i = 0; i < key.size(); ++i) {
    const char16_t c = key[i].unicode();
    if ((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F')) continue;
    // A high surrogate is taken together with its pair, so a character outside the BMP is quoted
    // whole and not as half of it.
    const QString character = key.mid(i, key[i].isHighSurrogate() ? 2 : 1);
    return tr("В начальном ключе допустимы только шестнадцатеричные цифры 0–9 и a–f, а не «%1».").arg(character);
  }
  // Every character is a hex digit here, so the fault is the length, and the message gives the
  // count: 31 digits gives 31.
  return tr("Начальный ключ — 32 шестнадцатеричные цифры, а введено знаков: %1.").arg(key.size());
}

void TfrmRelaySettings::ShowError(QWidget* at, const QString& message) {
  lblError->setText(message);
  lblError->show();
  // The message becomes the field's accessible description, so it is announced when focus lands
  // there.
  at->setAccessibleDescription(message);
  at->setFocus();
  // The bad value is selected, so typing replaces it.
  if (auto* field = qobject_cast<QLineEdit*>(at)) field->selectAll();
}

void TfrmRelaySettings::ClearError() {
  lblError->clear();
  lblError->hide();
  edtServer->setAccessibleDescription(serverHint_);
  edtInitialKey->setAccessibleDescription(keyHint_);
  // Only a failed save gives the OK button a description, so clearing it empties it.
  buttonBox->button(QDialogButtonBox::Ok)->setAccessibleDescription({});
}

}  // namespace orv
