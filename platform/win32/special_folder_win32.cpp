// The user's shell folders on Windows.
#include <windows.h>
#include <shlobj.h>

#include "settings/config_file.h"

namespace orv {

// Only AppData is mapped. create asks the shell to make a missing folder, and an empty path means
// the folder could not be got.
std::filesystem::path GetSpecialFolder(SpecialFolder folder, bool create) {
  int csidl = CSIDL_APPDATA;
  switch (folder) {
    case SpecialFolder::AppData:
      csidl = CSIDL_APPDATA;
      break;
  }
  wchar_t path[MAX_PATH + 1] = {};
  if (!SHGetSpecialFolderPathW(nullptr, path, csidl, create ? TRUE : FALSE)) return {};
  return std::filesystem::path(path);
}

}  // namespace orv
