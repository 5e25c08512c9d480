#include "ui/notification_pump.h"

#include <QCoreApplication>
#include <QEvent>

namespace orv {
namespace {

const QEvent::Type kDispatchDue = static_cast<QEvent::Type>(QEvent::User + 44);

}  // namespace

void NotificationPump::Post(uint32_t frameHandle, uint32_t message) noexcept {
  router_.Post(frameHandle, message);
  Schedule();
}

void NotificationPump::Schedule() noexcept {
  if (scheduled_.exchange(true)) return;  // one turn takes every post queued until it runs
  try {
    QCoreApplication::postEvent(this, new QEvent(kDispatchDue));
  } catch (...) {
    scheduled_ = false;
  }
}

bool NotificationPump::event(QEvent* event) {
  if (event->type() != kDispatchDue) return QObject::event(event);
  scheduled_ = false;
  if (onDispatchDue) onDispatchDue();
  return true;
}

}  // namespace orv
