#pragma once
// The connection settings dialog: the port server slots listen on (for this run) and the IMEI
// firewall rule with its exception list. It draws ConnectionSettingsStore and forwards OK.
#include <QDialog>
#include <functional>
#include <memory>

#include "settings/ini_file.h"
#include "tunnels/connection_settings.h"
#include "tunnels/user_dialogs.h"

class QPlainTextEdit;
class QRadioButton;
class QSpinBox;

namespace orv {

class TfrmIMEIFirewall : public QDialog {
  Q_OBJECT

 public:
  TfrmIMEIFirewall();

  // The store and where OK writes; set by the main window once its settings exist.
  void Attach(ConnectionSettingsStore* store, std::function<std::unique_ptr<IniFile>(bool create)> openSettings,
              UserDialogs* dialogs);
  // Fills the rule and the list from the settings and shows the dialog without waiting for it.
  void ShowSetting();

  void btnOKClick();
  void btnCancelClick();

  QSpinBox* edtDestServerPort;
  QRadioButton* ruleAllowAll;
  QRadioButton* ruleRefuseAll;
  QPlainTextEdit* IMEIExceptionList;

 private:
  ConnectionSettingsStore* store_ = nullptr;
  std::function<std::unique_ptr<IniFile>(bool)> openSettings_;
  UserDialogs* dialogs_ = nullptr;
};

}  // namespace orv
