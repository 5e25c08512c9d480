#pragma once
// Tells the main window that devices came or went: on Windows the system's device-change message
// (read by a native event filter), on Linux a watch on the folder where our pairs are recorded.
#include <QObject>
#include <filesystem>
#include <functional>
#include <memory>

namespace orv {

class DeviceChangeWatch {
 public:
  virtual ~DeviceChangeWatch() = default;
};

// Calls `changed` on the window's thread at every device change. `pairFolder` is the folder to watch
// where the system sends no message (empty: none).
std::unique_ptr<DeviceChangeWatch> WatchDeviceChanges(QObject* owner, const std::filesystem::path& pairFolder,
                                                      std::function<void()> changed);

}  // namespace orv
