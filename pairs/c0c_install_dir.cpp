#include "pairs/c0c_install_dir.h"

#include <system_error>

#include "base/text_codec.h"

namespace orv {

std::filesystem::path com0comInstallDir(RegistryReader& registry) noexcept {
  std::string result;
  try {
    if (auto key = registry.OpenLocalMachineKey(kCom0comKey)) result = key->ReadString(kCom0comValue).value_or("");
    if (result.empty()) {
      if (auto key = registry.OpenLocalMachineKey(kCom0comUninstallKey))
        result = key->ReadString(kCom0comUninstallValue).value_or("");
    }
  } catch (...) {
    // A registry we cannot read counts as no installation record from that point on.
  }
  try {
    return Utf8Path(result);
  } catch (...) {
    return {};
  }
}

std::filesystem::path FileInFolder(const std::filesystem::path& folder, const char* file) {
  // operator/ adds the separator only when the folder does not already end with one.
  return folder / Utf8Path(file);
}

bool FolderExists(const std::filesystem::path& path) noexcept {
  std::error_code error;
  return !path.empty() && std::filesystem::is_directory(path, error);
}

bool FileExists(const std::filesystem::path& path) noexcept {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  return !path.empty() && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

}  // namespace orv
