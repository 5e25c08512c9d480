/*
 * Builds the settings path below the application-data folder and creates folders only when asked.
 * Without create, an unknown folder gives an empty path, so readers fall back to their defaults.
 */
#include "settings/config_file.h"

#include <stdexcept>

namespace orv {

std::filesystem::path SettingsFolderIn(const std::filesystem::path& appData, bool create) {
  if (appData.empty()) {
    if (!create) return {};  // no folder, so no file: readers see the defaults
    throw std::runtime_error("The user's application-data folder is unknown or cannot be created");
  }
  std::filesystem::path folder = appData / "Lindqvo" / "OrvalisTunnel";
  // create_directories makes every missing level and throws the filesystem error on failure.
  if (create) std::filesystem::create_directories(folder);
  return folder;
}

std::filesystem::path SettingsFolder(bool create) {
  return SettingsFolderIn(GetSpecialFolder(SpecialFolder::AppData, create), create);
}

std::filesystem::path SettingsFilePath(bool create) {
  const std::filesystem::path folder = SettingsFolder(create);
  // An empty folder stays empty; joining would otherwise give a relative "settings.cfg" in the
  // working folder.
  return folder.empty() ? folder : folder / "settings.cfg";
}

std::unique_ptr<IniFile> OpenSettingsFile(bool create) { return OpenIniFile(SettingsFilePath(create)); }

}  // namespace orv
