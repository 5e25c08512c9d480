// setupc: installs and removes our Linux null-modem pairs in the per-user pair registry (and starts the
// pair keeper, which holds their pseudo-terminals). It accepts the
// same two command forms as the Windows driver's setup utility, so the pair code runs them unchanged:
//   setupc install PortName=COM#,PluginMode=no,ExclusiveMode=no PortName=-,ExclusiveMode=yes,ri=ropen,PluginMode=no
//   setupc remove <n>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "base/number_text.h"
#include "platform/posix/pair_emulation/pair_keeper_client.h"
#include "platform/posix/pair_emulation/pair_registry.h"

namespace {

constexpr std::string_view kASideParams = "PortName=COM#,PluginMode=no,ExclusiveMode=no";
constexpr std::string_view kBSideParams = "PortName=-,ExclusiveMode=yes,ri=ropen,PluginMode=no";

int Usage() {
  std::fprintf(stderr, "usage:\n  setupc install %s %s\n  setupc remove <pair number>\n",
               std::string(kASideParams).c_str(), std::string(kBSideParams).c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 4 && std::string_view(argv[1]) == "install" && argv[2] == kASideParams && argv[3] == kBSideParams) {
      const orv::PosixPairRecord pair = orv::InstallPair();
      std::printf("       CNCA%d PortName=%s\n", pair.pairNumber, pair.aSideName.c_str());
      std::printf("       CNCB%d PortName=-,ExclusiveMode=yes,ri=ropen\n", pair.pairNumber);
      std::printf("A side of pair %d: %s\n", pair.pairNumber, pair.aSidePath.c_str());
      // The keeper makes the A side exist now; without it, it starts at the first open of the B side.
      try {
        orv::EnsurePairKeeper();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "setupc: the pair keeper could not be started: %s\n", e.what());
      }
      return 0;
    }
    // A pair number is one to nine digits.
    const std::optional<uint64_t> pairNumber =
        argc == 3 && std::string_view(argv[1]) == "remove" ? orv::ParseDigits(argv[2], 9) : std::nullopt;
    if (pairNumber) {
      const int number = static_cast<int>(*pairNumber);
      if (!orv::RemovePair(number)) {
        std::fprintf(stderr, "setupc: no pair %d is installed\n", number);
        return 1;
      }
      std::printf("Removed CNCA%d CNCB%d\n", number, number);
      return 0;
    }
    std::fprintf(stderr, "setupc: unsupported command\n");
    return Usage();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "setupc: %s\n", e.what());
    return 1;
  }
}
