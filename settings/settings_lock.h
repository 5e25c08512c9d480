#pragma once
// An exclusive hold on the settings file across one load, change and save, so that two programs
// changing one file never lose each other's change. One implementation per platform.
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "base/text_codec.h"

namespace orv {

// Another program kept the settings file's lock for the whole wait.
class ESettingsBusy : public std::runtime_error {
 public:
  explicit ESettingsBusy(const std::filesystem::path& settingsFile)
      : std::runtime_error("the settings file " + PathUtf8(settingsFile) +
                           " is being changed by another program; try again when it has finished") {}
};

// Held while it lives; its lock is released when destroyed (or when the program ends, however it ends).
class SettingsLock {
 public:
  virtual ~SettingsLock() = default;
};

// Takes the lock of `settingsFile` (a lock file beside it, "<name>.lock"), waiting up to `wait` while
// another program holds it; throws ESettingsBusy after that. A folder where the lock file can neither be
// made nor opened gives a lock that holds nothing: nobody can change the settings there either.
// Throws the system's error when the lock file cannot be used for another reason.
std::unique_ptr<SettingsLock> LockSettingsFile(const std::filesystem::path& settingsFile,
                                               std::chrono::milliseconds wait);

}  // namespace orv
