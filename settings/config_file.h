#pragma once
// Where the settings file lives: the user's roaming application-data folder (Windows), or the
// user's configuration folder ($XDG_CONFIG_HOME, else ~/.config) elsewhere, followed by
// Lindqvo/OrvalisTunnel/settings.cfg.
#include <filesystem>
#include <memory>

#include "settings/ini_file.h"

namespace orv {

enum class SpecialFolder {
  AppData,  // CSIDL_APPDATA on Windows; the XDG configuration folder elsewhere
};

// The path of `folder`; with `create` the folder itself is created when missing. An empty path
// when the system knows no such folder for the current user, or (Windows) when it does not exist
// and `create` is false. Implemented by the platform.
std::filesystem::path GetSpecialFolder(SpecialFolder folder, bool create);

// <application data>/Lindqvo/OrvalisTunnel. With `create` the application-data folder and every
// missing folder below it are created (writers and the tunnel loader ask so); without it, a missing
// or unknown application-data folder gives an empty path, which reads as no file. Throws
// std::runtime_error when `create` finds no application-data folder, and the filesystem's error
// when a folder cannot be created.
std::filesystem::path SettingsFolder(bool create);
// The same below a given application-data folder (empty: none).
std::filesystem::path SettingsFolderIn(const std::filesystem::path& appData, bool create);

// SettingsFolder(create) / "settings.cfg"; empty when SettingsFolder is.
std::filesystem::path SettingsFilePath(bool create);

// The settings file, opened for reads and writes (see IniFile; an empty path reads as no file).
std::unique_ptr<IniFile> OpenSettingsFile(bool create);

}  // namespace orv
