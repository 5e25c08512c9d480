#pragma once
// The show/hide button beside a secret's field (a tunnel key, the relay's initial key): the field is
// masked by default, the button shows or hides what it holds without touching the text, and it is
// reached by Tab and tells a screen reader what it will do.
#include <QToolButton>

class QLineEdit;

namespace orv {

class SecretToggle : public QToolButton {
  Q_OBJECT

 public:
  // Masks `field` and toggles its echo mode; `what` names the secret in the accessible name
  // ("Показать: <what>" / "Скрыть: <what>").
  SecretToggle(QLineEdit* field, QString what, QWidget* parent);

  bool Shown() const { return isChecked(); }
  void SetShown(bool shown) { setChecked(shown); }

 private:
  void Sync();

  QLineEdit* field_;
  QString what_;
};

}  // namespace orv
