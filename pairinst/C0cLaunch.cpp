#include "pairinst/C0cLaunch.h"

#include "pairs/c0c_install_dir.h"

namespace orv {

CapturedRun runSetupcCaptured(std::string_view arguments, RegistryReader& registry, CapturedRunner& runner) {
  // Only the registry record counts here: an installation needs the real, installed driver.
  const std::filesystem::path folder = com0comInstallDir(registry);
  if (!FolderExists(folder)) return {};
  const std::filesystem::path program = FileInFolder(folder, kSetupUtilityFile);
  if (!FileExists(program)) return {};
  return runner.Run(program, arguments, folder);
}

std::string runSetupc(std::string_view arguments, RegistryReader& registry, CapturedRunner& runner) {
  return runSetupcCaptured(arguments, registry, runner).output;
}

}  // namespace orv
