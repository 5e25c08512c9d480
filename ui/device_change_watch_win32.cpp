// Windows: the system broadcasts its device-change message to every top-level window; a native
// event filter sees it for the main window.
#include <windows.h>

#include <QAbstractEventDispatcher>
#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QCoreApplication>

#include "core/notifications.h"
#include "ui/device_change_watch.h"

namespace orv {
namespace {

class DeviceMessageFilter : public DeviceChangeWatch, public QAbstractNativeEventFilter {
 public:
  explicit DeviceMessageFilter(std::function<void()> changed) : changed_(std::move(changed)) {
    QCoreApplication::instance()->installNativeEventFilter(this);
  }
  ~DeviceMessageFilter() override {
    if (QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
  }

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
    if (eventType != "windows_generic_MSG" || !message) return false;
    const MSG* msg = static_cast<const MSG*>(message);
    if (msg->message == WM_SYSTEM_DEVICECHANGE) changed_();
    return false;  // the system's default handling goes on
  }

 private:
  std::function<void()> changed_;
};

}  // namespace

std::unique_ptr<DeviceChangeWatch> WatchDeviceChanges(QObject*, const std::filesystem::path&,
                                                      std::function<void()> changed) {
  return std::make_unique<DeviceMessageFilter>(std::move(changed));
}

}  // namespace orv
