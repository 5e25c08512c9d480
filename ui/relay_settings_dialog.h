#pragma once
// The relay service settings dialog: the address of the service and its initial key, section Relay of
// the settings file. OK checks both and saves them in one write; a bad value or a failed write is told in
// the dialog, which stays open with what the user typed.
#include <QDialog>
#include <functional>
#include <memory>

#include "settings/ini_file.h"

class QDialogButtonBox;
class QLabel;
class QLineEdit;

namespace orv {

class SecretToggle;

class TfrmRelaySettings : public QDialog {
  Q_OBJECT

 public:
  // `openSettings(create)` opens the settings file: without `create` to read it, with it to write.
  TfrmRelaySettings(std::function<std::unique_ptr<IniFile>(bool create)> openSettings, QWidget* parent = nullptr);

  // Fills both fields from the file (the defaults where it holds nothing) and clears any message; a
  // stored value the checks would refuse is shown as it is, for the user to mend.
  void Load();
  // OK: saves and closes when both values are good; otherwise shows why and stays open.
  void accept() override;

  QLineEdit* edtServer;
  QLineEdit* edtInitialKey;
  SecretToggle* btnShowKey;
  QLabel* lblError;
  QDialogButtonBox* buttonBox;

 private:
  // Shows `message` under the fields and as `at`'s accessible description, and moves the focus to `at`.
  void ShowError(QWidget* at, const QString& message);
  void ClearError();
  // Why the value cannot be saved, in the user's words; empty when it can.
  QString ServerProblem(const QString& server) const;
  QString KeyProblem(const QString& key) const;

  std::function<std::unique_ptr<IniFile>(bool)> openSettings_;
  QString serverHint_;
  QString keyHint_;
};

}  // namespace orv
