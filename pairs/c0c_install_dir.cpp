#include "pairs/c0c_install_dir.h"

#include <system_error>

#include "base/install_layout.h"
#include "base/text_codec.h"

namespace orv {
namespace {

// The text of `value` in `key`, from the 64-bit view or, when the key or a non-empty value is missing
// there, from the 32-bit view, where a 32-bit installer puts it on 64-bit Windows.
std::string ReadInstallRecord(RegistryReader& registry, const char* key, const char* value) {
  for (const RegistryView view : {RegistryView::Bits64, RegistryView::Bits32}) {
    if (auto opened = registry.OpenLocalMachineKeyInView(key, view)) {
      std::string text = opened->ReadString(value).value_or("");
      if (!text.empty()) return text;
    }
  }
  return {};
}

}  // namespace

std::filesystem::path com0comInstallDir(RegistryReader& registry) noexcept {
  std::string result;
  try {
    result = ReadInstallRecord(registry, kCom0comKey, kCom0comValue);
    if (result.empty()) result = ReadInstallRecord(registry, kCom0comUninstallKey, kCom0comUninstallValue);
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

std::filesystem::path PairToolsFolder(const std::filesystem::path& programFolder) {
  if (kPairToolsFromProgram == "." || FileExists(FileInFolder(programFolder, kPairInstallerFile))) return programFolder;
  const std::filesystem::path installed = (programFolder / Utf8Path(kPairToolsFromProgram)).lexically_normal();
  if (!programFolder.empty() && FolderExists(installed)) return installed;
  return programFolder;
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
