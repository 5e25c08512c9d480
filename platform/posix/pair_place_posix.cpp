// Our Linux pairs: the A side is a link in the user's pair registry, and the setup utility's folder
// is recorded in the registry stand-in.
#include "tunnels/pair_place.h"

#include <system_error>

#include "pairs/c0c_install_dir.h"
#include "pairs/pair_services.h"
#include "platform/posix/pair_emulation/pair_registry.h"
#include "platform/posix/pair_emulation/registry_standin.h"

namespace orv {

std::string UserSidePath(const TC0cPair& pair) {
  if (pair.ComHuman.empty()) return "";
  return PairASidePath(pair.ComHuman).string();
}

std::filesystem::path PairChangeWatchFolder() { return PairRegistryDir(); }

void RecordSetupUtilityFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  try {
    const std::filesystem::path recorded = com0comInstallDir(PlatformPairServices());
    if (!recorded.empty() && std::filesystem::is_regular_file(recorded / kSetupUtilityFile, ec)) return;
  } catch (...) {
    // An unreadable record is replaced below.
  }
  if (!std::filesystem::is_regular_file(folder / kSetupUtilityFile, ec)) return;
  WriteRegistryStandInValue("SOFTWARE\\com0com", "Install_Dir", folder.string());
}

}  // namespace orv
