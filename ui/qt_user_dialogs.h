#pragma once
// The tunnels' questions and messages as Qt message boxes. The texts are always shown as plain text:
// some come from the relay service.
#include <QPointer>
#include <QWidget>

#include "tunnels/user_dialogs.h"

namespace orv {

class QtUserDialogs : public UserDialogs {
 public:
  void SetParent(QWidget* parent) { parent_ = parent; }

  void ShowError(const std::string& text) override;
  void ShowInformation(const std::string& text);
  bool AskYesCancel(const std::string& text) override;
  // Handles pending events except the user's input, so a wait keeps the window painted and the
  // notifications flowing without letting the user start a second action.
  void KeepAlive() override;

 private:
  QPointer<QWidget> parent_;
};

}  // namespace orv
