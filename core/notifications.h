#pragma once
// Notifications that workers post to panels: a number and the panel's handle, no data. The panel
// re-reads the record on the user-interface thread, so a later message supersedes an earlier one.
#include <cstdint>

namespace orv {

constexpr uint32_t WM_USER_BASE = 1024;
constexpr uint32_t WM_PANEL_DELETE = WM_USER_BASE + 3;        // 1027: a panel destroys itself
constexpr uint32_t WM_SLOT_STATUS = WM_USER_BASE + 4;         // 1028: slot status changed
constexpr uint32_t WM_SLOT_BYTES_READ = WM_USER_BASE + 6;     // 1030: BytesRead grew
constexpr uint32_t WM_SLOT_BYTES_WRITTEN = WM_USER_BASE + 7;  // 1031: BytesWritten grew
constexpr uint32_t WM_LOG_PENDING = WM_USER_BASE + 20;        // 1044: log lines pending
// The system's device-change message (WM_DEVICECHANGE in windows.h, whose macro would clash with a
// constant of that name).
constexpr uint32_t WM_SYSTEM_DEVICECHANGE = 537;

// Receives posted notifications. Post must return at once (queue, never run the handler inline) and
// may be called from any thread.
class NotificationSink {
 public:
  virtual ~NotificationSink() = default;
  virtual void Post(uint32_t frameHandle, uint32_t message) noexcept = 0;
};

// Installs the process-wide sink (the user interface, or a recorder in tests); nullptr drops posts.
// The sink must outlive every worker that may still post: at exit the program ends its workers with
// EndAllWorkers (core/live_workers.h) before it removes the sink.
void SetNotificationSink(NotificationSink* sink) noexcept;

// Posts `message` to the panel `frameHandle`. Never blocks, never throws.
void PostNotification(uint32_t frameHandle, uint32_t message) noexcept;

}  // namespace orv
