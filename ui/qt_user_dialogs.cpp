/*
 * Shows each message as a modal QMessageBox titled with the program's name and parented to the
 * window given by SetParent. The QPointer turns null if that window is deleted, and the box is
 * then shown without a parent. Object names tell the three kinds of box apart.
 */
#include "ui/qt_user_dialogs.h"

#include <QCoreApplication>
#include <QMessageBox>

namespace orv {
namespace {

QString BoxTitle() { return QStringLiteral("Orvalis Tunnel"); }

}  // namespace

void QtUserDialogs::ShowError(const std::string& text) {
  QMessageBox box(QMessageBox::Critical, BoxTitle(), QString::fromStdString(text), QMessageBox::Ok, parent_);
  box.setObjectName(QStringLiteral("errorBox"));
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

void QtUserDialogs::ShowInformation(const std::string& text) {
  QMessageBox box(QMessageBox::Information, BoxTitle(), QString::fromStdString(text), QMessageBox::Ok, parent_);
  box.setObjectName(QStringLiteral("informationBox"));
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

bool QtUserDialogs::AskYesCancel(const std::string& text) {
  QMessageBox box(QMessageBox::Question, BoxTitle(), QString::fromStdString(text),
                  QMessageBox::Yes | QMessageBox::Cancel, parent_);
  box.setObjectName(QStringLiteral("questionBox"));
  box.setTextFormat(Qt::PlainText);
  // Enter answers Yes. Escape or closing the box gives Cancel, and every answer other than Yes
  // returns false.
  box.setDefaultButton(QMessageBox::Yes);
  box.setEscapeButton(QMessageBox::Cancel);
  return box.exec() == QMessageBox::Yes;
}

// The call returns once the pending events are handled, so the caller has to call it again for as
// long as its wait lasts.
void QtUserDialogs::KeepAlive() { QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents); }

}  // namespace orv
