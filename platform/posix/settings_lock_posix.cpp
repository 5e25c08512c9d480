// The settings file's lock on POSIX systems: flock on a lock file beside it (the file itself is replaced
// by every save, so a lock on it would not outlive the first save).
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "base/text_codec.h"
#include "settings/settings_lock.h"

namespace orv {
namespace {

// How often a waiting program looks at the lock again.
constexpr int kRetryIntervalMs = 20;

class PosixSettingsLock : public SettingsLock {
 public:
  explicit PosixSettingsLock(int fd) : fd_(fd) {}
  ~PosixSettingsLock() override {
    if (fd_ >= 0) ::close(fd_);
  }
  PosixSettingsLock(const PosixSettingsLock&) = delete;
  PosixSettingsLock& operator=(const PosixSettingsLock&) = delete;

 private:
  int fd_;
};

bool NoRightsHere(int error) { return error == EACCES || error == EPERM || error == EROFS; }

}  // namespace

std::unique_ptr<SettingsLock> LockSettingsFile(const std::filesystem::path& settingsFile,
                                               std::chrono::milliseconds wait) {
  std::filesystem::path lockPath = settingsFile;
  lockPath += ".lock";
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && NoRightsHere(errno)) {
    // flock needs no write access: a lock file that exists is used as it is.
    fd = ::open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && (errno == ENOENT || NoRightsHere(errno))) return std::make_unique<PosixSettingsLock>(-1);
  }
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + PathUtf8(lockPath));
  auto held = std::make_unique<PosixSettingsLock>(fd);  // closed on every way out
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR)
      throw std::system_error(errno, std::generic_category(), "cannot lock " + PathUtf8(lockPath));
    if (std::chrono::steady_clock::now() >= deadline) throw ESettingsBusy(settingsFile);
    ::poll(nullptr, 0, kRetryIntervalMs);
  }
  return held;
}

}  // namespace orv
