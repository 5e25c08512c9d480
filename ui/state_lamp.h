#pragma once
// The slot's state lamp: a coloured round indicator whose accessible name says its colour and whose
// description carries the status text, so a screen reader tells what the colour shows.
#include <QWidget>

#include "tunnels/status_texts.h"

namespace orv {

class StateLamp : public QWidget {
  Q_OBJECT

 public:
  explicit StateLamp(QWidget* parent = nullptr);

  void SetState(Lamp lamp, const QString& statusText);
  Lamp State() const { return lamp_; }
  QSize sizeHint() const override { return {18, 18}; }

  // "серый", "красный", "жёлтый", "зелёный".
  static QString ColourName(Lamp lamp);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Lamp lamp_ = Lamp::Grey;
};

}  // namespace orv
