/*
 * Draws the same picture at five sizes and adds each to one icon, so Qt can pick the closest size
 * for each place it is shown. Every coordinate is a fraction of the side, so all sizes match in
 * shape.
 */
#include "ui/program_icon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace orv {

QIcon ProgramIcon() {
  QIcon icon;
  for (const int size : {16, 24, 32, 48, 64}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x1f, 0x5f, 0xa8));
    // The half-pixel inset keeps the antialiased edge inside the pixmap. The corner radius is a
    // fifth of the side.
    painter.drawRoundedRect(QRectF(0.5, 0.5, s - 1, s - 1), s * 0.2, s * 0.2);
    // Two ends joined by a tunnel.
    painter.setPen(QPen(Qt::white, qMax(1.5, s / 10), Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(s * 0.3, s * 0.5), QPointF(s * 0.7, s * 0.5));
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawEllipse(QPointF(s * 0.25, s * 0.5), s * 0.13, s * 0.13);
    painter.setBrush(QColor(0x7c, 0xd9, 0x8a));
    painter.drawEllipse(QPointF(s * 0.75, s * 0.5), s * 0.13, s * 0.13);
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace orv
