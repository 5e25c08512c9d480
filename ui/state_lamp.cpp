/*
 * Paints the state lamp as an antialiased circle with a radial shine of the state's colour, and
 * keeps its accessible name, description and tooltip in step; SetState repaints only when the
 * colour changes, and a new lamp is 18×18 and grey.
 */
#include "ui/state_lamp.h"

#include <QPainter>

namespace orv {

StateLamp::StateLamp(QWidget* parent) : QWidget(parent) {
  setFixedSize(sizeHint());
  SetState(Lamp::Grey, QString());
}

QString StateLamp::ColourName(Lamp lamp) {
  switch (lamp) {
    case Lamp::Grey:
      return tr("серый");
    case Lamp::Red:
      return tr("красный");
    case Lamp::Yellow:
      return tr("жёлтый");
    case Lamp::Green:
      return tr("зелёный");
  }
  return tr("серый");
}

void StateLamp::SetState(Lamp lamp, const QString& statusText) {
  const QString name = tr("Индикатор состояния: %1").arg(ColourName(lamp));
  if (lamp != lamp_) {
    lamp_ = lamp;
    update();
  }
  if (accessibleName() != name) setAccessibleName(name);
  if (accessibleDescription() != statusText) setAccessibleDescription(statusText);
  // With no status text, the tooltip shows the colour name instead.
  setToolTip(statusText.isEmpty() ? name : statusText);
}

void StateLamp::paintEvent(QPaintEvent*) {
  static const QColor kFill[] = {QColor(0x9e, 0x9e, 0x9e), QColor(0xd3, 0x2f, 0x2f), QColor(0xf9, 0xa8, 0x25),
                                 QColor(0x2e, 0x9d, 0x3e)};
  // Masking with 3 keeps the index inside the four-entry table.
  const QColor fill = kFill[static_cast<int>(lamp_) & 3];
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(fill.darker(150), 1));
  QRadialGradient shine(QPointF(width() * 0.35, height() * 0.35), width() * 0.7);
  shine.setColorAt(0, fill.lighter(140));
  shine.setColorAt(1, fill);
  painter.setBrush(shine);
  // For 18×18 the circle spans 15×15 from 1.5, leaving the 1-pixel pen inside the widget.
  painter.drawEllipse(QRectF(1.5, 1.5, width() - 3, height() - 3));
}

}  // namespace orv
