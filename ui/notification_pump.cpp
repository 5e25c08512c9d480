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
  if (scheduled_.load()) return;  // one turn takes every post queued until it runs
  QEvent* due = nullptr;
  try {
    due = new QEvent(kDispatchDue);
  } catch (...) {
    return;  // no memory: the next post asks again
  }
  // The event is made before the flag is set, so the window's thread, which reads the flag before the
  // event, sees it whole through our own ordering and not only through Qt's queue.
  if (scheduled_.exchange(true)) {
    delete due;
    return;
  }
  QCoreApplication::postEvent(this, due);
}

bool NotificationPump::event(QEvent* event) {
  if (!scheduled_.load() || event->type() != kDispatchDue) return QObject::event(event);
  scheduled_ = false;
  if (onDispatchDue) onDispatchDue();
  return true;
}

}  // namespace orv
