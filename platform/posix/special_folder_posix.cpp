// The user's folders on POSIX systems, after the XDG base directory rules.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "settings/config_file.h"

namespace orv {

namespace {

namespace fs = std::filesystem;

// $HOME, else the home folder of the user's account; empty when neither is known.
fs::path HomeFolder() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return found->pw_dir;
  return {};
}

// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
fs::path ConfigFolder() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') return config;
  const fs::path home = HomeFolder();
  return home.empty() ? fs::path() : home / ".config";
}

// Creates `folder` and its missing parents, each readable by the user only, as the XDG rules ask.
void CreateFolders(const fs::path& folder) {
  std::error_code error;
  if (fs::is_directory(folder, error)) return;
  if (folder.has_parent_path() && folder.parent_path() != folder) CreateFolders(folder.parent_path());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), "cannot create " + folder.string());
}

}  // namespace

fs::path GetSpecialFolder(SpecialFolder folder, bool create) {
  fs::path path;
  switch (folder) {
    case SpecialFolder::AppData:
      path = ConfigFolder();
      break;
  }
  if (create && !path.empty()) CreateFolders(path);
  return path;
}

}  // namespace orv
