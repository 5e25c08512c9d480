#pragma once
// The notification sink of the window: a worker's post is queued in the router and one Qt event is
// posted to the window's thread, which then runs every queued handler in one go.
#include <QObject>
#include <atomic>
#include <functional>

#include "tunnels/notification_router.h"

namespace orv {

class NotificationPump : public QObject, public NotificationSink {
 public:
  explicit NotificationPump(NotificationRouter& router) : router_(router) {}

  // Any thread; never blocks.
  void Post(uint32_t frameHandle, uint32_t message) noexcept override;
  // Asks for a dispatch turn even without a new post (queued posts that were held back).
  void Schedule() noexcept;

  // Runs on the window's thread for each dispatch turn.
  std::function<void()> onDispatchDue;

 protected:
  bool event(QEvent* event) override;

 private:
  NotificationRouter& router_;
  std::atomic<bool> scheduled_{false};
};

}  // namespace orv
