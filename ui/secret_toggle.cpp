#include "ui/secret_toggle.h"

#include <QLineEdit>

namespace orv {

SecretToggle::SecretToggle(QLineEdit* field, QString what, QWidget* parent)
    : QToolButton(parent), field_(field), what_(std::move(what)) {
  setCheckable(true);
  setFocusPolicy(Qt::StrongFocus);
  setAutoRaise(false);
  connect(this, &QToolButton::toggled, this, &SecretToggle::Sync);
  Sync();
}

void SecretToggle::Sync() {
  const bool shown = isChecked();
  // Only the echo changes: the text, its cursor and any edit in progress stay as they are.
  field_->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
  setText(shown ? tr("Скрыть") : tr("Показать"));
  setAccessibleName(shown ? tr("Скрыть: %1").arg(what_) : tr("Показать: %1").arg(what_));
  setToolTip(accessibleName());
}

}  // namespace orv
