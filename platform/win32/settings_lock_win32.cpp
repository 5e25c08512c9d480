// The settings file's lock on Windows: LockFileEx on a lock file beside it.
#include <windows.h>

#include <string>

#include "base/system_error.h"
#include "base/text_codec.h"
#include "settings/settings_lock.h"

namespace orv {
namespace {

// How often a waiting program looks at the lock again.
constexpr DWORD kRetryIntervalMs = 20;

// Holds the lock file's handle; the byte lock lasts until the handle is closed. A lock built with
// INVALID_HANDLE_VALUE holds nothing.
class Win32SettingsLock : public SettingsLock {
 public:
  explicit Win32SettingsLock(HANDLE file) : file_(file) {}
  ~Win32SettingsLock() override {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  }
  Win32SettingsLock(const Win32SettingsLock&) = delete;
  Win32SettingsLock& operator=(const Win32SettingsLock&) = delete;

 private:
  HANDLE file_;
};

HANDLE OpenLockFile(const std::filesystem::path& path, DWORD access, DWORD disposition) {
  // Every share mode is allowed, so other openers are never shut out; the exclusion comes from the
  // byte lock alone.
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

// The lock file sits beside the settings file; for example, app.ini is locked through
// app.ini.lock.
std::unique_ptr<SettingsLock> LockSettingsFile(const std::filesystem::path& settingsFile,
                                               std::chrono::milliseconds wait) {
  std::filesystem::path lockPath = settingsFile;
  lockPath += ".lock";
  HANDLE file = OpenLockFile(lockPath, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  // When the file cannot be opened for writing, an existing lock file is opened for reading only,
  // which LockFileEx also accepts.
  if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
    file = OpenLockFile(lockPath, GENERIC_READ, OPEN_EXISTING);
    // If it cannot be opened at all, a lock that holds nothing is returned and the caller goes on
    // without locking.
    if (file == INVALID_HANDLE_VALUE &&
        (GetLastError() == ERROR_ACCESS_DENIED || GetLastError() == ERROR_FILE_NOT_FOUND))
      return std::make_unique<Win32SettingsLock>(INVALID_HANDLE_VALUE);
  }
  if (file == INVALID_HANDLE_VALUE) ThrowLastOSError();
  auto held = std::make_unique<Win32SettingsLock>(file);  // closed on every way out
  // A wait of 0 makes one attempt before failing as busy.
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(wait.count());
  for (;;) {
    OVERLAPPED start{};
    // Locks one byte at offset 0 without blocking; the OVERLAPPED only gives the offset here.
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &start)) return held;
    if (GetLastError() != ERROR_LOCK_VIOLATION) ThrowLastOSError();
    if (GetTickCount64() >= deadline) throw ESettingsBusy(settingsFile);
    Sleep(kRetryIntervalMs);
  }
}

}  // namespace orv
