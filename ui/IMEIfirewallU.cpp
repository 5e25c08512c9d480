/*
 * Builds the connection settings dialog: an incoming-port spin box, a two-choice IMEI rule, an
 * exception list and Cancel/OK buttons. Attach links it to a ConnectionSettingsStore, a
 * settings-file opener and an error sink. ShowSetting fills the rule and list from the store. OK
 * hands the rule (0 allow, 1 refuse) and the list lines to the store and hides only when that
 * succeeds. Port changes bypass OK and reach the store as soon as they happen.
 */
#include "ui/IMEIfirewallU.h"

#include <QButtonGroup>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <exception>

namespace orv {

TfrmIMEIFirewall::TfrmIMEIFirewall() : QDialog(nullptr) {
  setObjectName(QStringLiteral("frmIMEIFirewall"));
  setWindowTitle(tr("Настройки подключений"));
  setMinimumWidth(300);
  resize(428, 266);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(5, 5, 5, 5);

  auto* portBox = new QGroupBox(tr("Порт входящих соединений"), this);
  portBox->setObjectName(QStringLiteral("cxGroupBox1"));
  auto* portRow = new QHBoxLayout(portBox);
  auto* portLabel = new QLabel(tr("Номер порта"), portBox);
  portLabel->setObjectName(QStringLiteral("cxLabel2"));
  edtDestServerPort = new QSpinBox(portBox);
  edtDestServerPort->setObjectName(QStringLiteral("edtDestServerPort"));
  // Any valid TCP port number can be chosen, starting from the store's default.
  edtDestServerPort->setRange(1, 65535);
  edtDestServerPort->setValue(ConnectionSettingsStore::kDefaultIncomingPort);
  edtDestServerPort->setAccessibleName(portLabel->text());
  portLabel->setBuddy(edtDestServerPort);
  portRow->addWidget(portLabel);
  portRow->addWidget(edtDestServerPort);
  portRow->addStretch();
  layout->addWidget(portBox);
  // The port is in force for the run as soon as it changes, whether the dialog is confirmed or not.
  connect(edtDestServerPort, &QSpinBox::valueChanged, this, [this](int port) {
    // Before Attach there is no store and changes are dropped; Attach then pushes whatever value
    // is shown.
    if (store_) store_->SetIncomingPort(port);
  });

  auto* ruleBox = new QGroupBox(tr("Правило файервола (на входящие соединения)"), this);
  ruleBox->setObjectName(QStringLiteral("cxRadioGroup2"));
  auto* ruleColumn = new QVBoxLayout(ruleBox);
  ruleAllowAll = new QRadioButton(tr("Разрешить все IMEI кроме перечисленных"), ruleBox);
  ruleRefuseAll = new QRadioButton(tr("Запретить все IMEI кроме перечисленных"), ruleBox);
  auto* group = new QButtonGroup(ruleBox);
  // The button ids 0 and 1 match the rule numbers read in ShowSetting and passed in btnOKClick.
  group->addButton(ruleAllowAll, 0);
  group->addButton(ruleRefuseAll, 1);
  ruleColumn->addWidget(ruleAllowAll);
  ruleColumn->addWidget(ruleRefuseAll);
  layout->addWidget(ruleBox);

  auto* listLabel = new QLabel(tr("Список исключений (по одному IMEI на строчке):"), this);
  listLabel->setObjectName(QStringLiteral("cxLabel1"));
  IMEIExceptionList = new QPlainTextEdit(this);
  IMEIExceptionList->setObjectName(QStringLiteral("IMEIExceptionList"));
  IMEIExceptionList->setAccessibleName(listLabel->text());
  // Tab moves the focus onward instead of typing a tab into the list.
  IMEIExceptionList->setTabChangesFocus(true);
  listLabel->setBuddy(IMEIExceptionList);
  layout->addWidget(listLabel);
  layout->addWidget(IMEIExceptionList, 1);

  auto* buttons = new QWidget(this);
  buttons->setObjectName(QStringLiteral("Panel1"));
  auto* buttonRow = new QHBoxLayout(buttons);
  buttonRow->setContentsMargins(0, 0, 0, 0);
  auto* btnCancel = new QPushButton(tr("Отмена"), buttons);
  btnCancel->setObjectName(QStringLiteral("btnCancel"));
  auto* btnOK = new QPushButton(QStringLiteral("OK"), buttons);
  btnOK->setObjectName(QStringLiteral("btnOK"));
  btnOK->setDefault(true);
  buttonRow->addStretch();
  buttonRow->addWidget(btnCancel);
  buttonRow->addWidget(btnOK);
  layout->addWidget(buttons);
  connect(btnOK, &QPushButton::clicked, this, &TfrmIMEIFirewall::btnOKClick);
  connect(btnCancel, &QPushButton::clicked, this, &TfrmIMEIFirewall::btnCancelClick);
  // Refuse is the choice shown until ShowSetting loads the saved rule.
  ruleRefuseAll->setChecked(true);
}

void TfrmIMEIFirewall::Attach(ConnectionSettingsStore* store,
                              std::function<std::unique_ptr<IniFile>(bool create)> openSettings, UserDialogs* dialogs) {
  store_ = store;
  openSettings_ = std::move(openSettings);
  dialogs_ = dialogs;
  // The store takes the shown port even if the user never touches the spin box.
  if (store_) store_->SetIncomingPort(edtDestServerPort->value());
}

void TfrmIMEIFirewall::ShowSetting() {
  if (store_) {
    const ConnectionSettingsStore::DialogContents contents = store_->ShowSetting();
    (contents.ruleItem == 0 ? ruleAllowAll : ruleRefuseAll)->setChecked(true);
    QStringList lines;
    for (const std::string& line : contents.lines) lines << QString::fromStdString(line);
    IMEIExceptionList->setPlainText(lines.join(QLatin1Char('\n')));
  }
  show();
  raise();
  activateWindow();
}

void TfrmIMEIFirewall::btnOKClick() {
  // Without a store or an opener, OK only hides the dialog and writes nothing.
  if (!store_ || !openSettings_) {
    hide();
    return;
  }
  std::vector<std::string> lines;
  // Empty lines are kept: "a\n\nb" gives three entries, the middle one empty, and the store
  // receives them as they are.
  for (const QString& line : IMEIExceptionList->toPlainText().split(QLatin1Char('\n')))
    lines.push_back(line.toStdString());
  try {
    // The settings file is opened anew for each OK, with its folder created if needed.
    store_->btnOKClick(ruleAllowAll->isChecked() ? 0 : 1, lines, *openSettings_(true));
  } catch (const std::exception& error) {
    if (dialogs_) dialogs_->ShowError(error.what());
    return;  // the dialog stays open with what the user typed
  }
  hide();
}

// Cancel only hides the dialog; a port already changed stays in force.
void TfrmIMEIFirewall::btnCancelClick() { hide(); }

}  // namespace orv
