/*
 * Derives the settings folder and the settings.cfg path under the user's application-data folder,
 * and opens that file as an IniFile.
 */
#include "core/config_file.h"

#include <stdexcept>

namespace orv {

std::filesystem::path SettingsFolder(bool create) {
  const std::filesystem::path appData = GetSpecialFolder(TSpecialFolder::AppData, create);
  if (appData.empty()) throw std::runtime_error("The user's application-data folder is unknown");
  std::filesystem::path folder = appData / "Lindqvo" / "OrvalisTunnel";
  // With create false nothing is made on disk, so the returned folder may not exist yet.
  if (create) std::filesystem::create_directories(folder);
  return folder;
}

std::filesystem::path SettingsFilePath(bool create) { return SettingsFolder(create) / "settings.cfg"; }

std::unique_ptr<IniFile> OpenSettingsFile(bool create) { return OpenIniFile(SettingsFilePath(create)); }

}  // namespace orv
