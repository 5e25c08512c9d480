/*
 * Holds the sink in an atomic pointer; each post loads it once and reaches the sink installed at
 * that moment, or is dropped when there is none.
 */
#include "core/notifications.h"

#include <atomic>

namespace orv {
namespace {
std::atomic<NotificationSink*> g_sink{nullptr};
}  // namespace

void SetNotificationSink(NotificationSink* sink) noexcept { g_sink.store(sink, std::memory_order_release); }

void PostNotification(uint32_t frameHandle, uint32_t message) noexcept {
  if (NotificationSink* sink = g_sink.load(std::memory_order_acquire)) sink->Post(frameHandle, message);
}

}  // namespace orv
