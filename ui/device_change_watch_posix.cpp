// Linux: our pairs are recorded in the pair registry folder (the record file is replaced whole, the
// A-side links live in dev/), so a change there stands in for the system's device-change message.
#include <QDir>
#include <QFileSystemWatcher>

#include "base/text_codec.h"
#include "ui/device_change_watch.h"

namespace orv {
namespace {

class FolderWatch : public DeviceChangeWatch {
 public:
  FolderWatch(QObject* owner, const std::filesystem::path& folder, std::function<void()> changed)
      : watcher_(new QFileSystemWatcher(owner)) {
    const QString path = QString::fromStdString(PathUtf8(folder));
    watcher_->addPath(path);
    if (QDir(path + QStringLiteral("/dev")).exists()) watcher_->addPath(path + QStringLiteral("/dev"));
    QObject::connect(watcher_, &QFileSystemWatcher::directoryChanged, owner, [this, path, changed](const QString&) {
      // dev/ appears with the first pair.
      const QString dev = path + QStringLiteral("/dev");
      if (!watcher_->directories().contains(dev) && QDir(dev).exists()) watcher_->addPath(dev);
      changed();
    });
  }
  ~FolderWatch() override { delete watcher_; }

 private:
  QFileSystemWatcher* watcher_;
};

}  // namespace

std::unique_ptr<DeviceChangeWatch> WatchDeviceChanges(QObject* owner, const std::filesystem::path& pairFolder,
                                                      std::function<void()> changed) {
  if (pairFolder.empty()) return std::make_unique<DeviceChangeWatch>();
  return std::make_unique<FolderWatch>(owner, pairFolder, std::move(changed));
}

}  // namespace orv
