#pragma once
// Where com0com is installed, and the names of the programs involved in installing and removing
// pairs. Shared by the tunnel manager and pairinst, so it depends on nothing else of either.
#include <filesystem>

#include "pairs/registry.h"

namespace orv {

#ifdef _WIN32
inline constexpr const char* kSetupUtilityFile = "setupc.exe";
inline constexpr const char* kPairInstallerFile = "pairinst.exe";
#else
inline constexpr const char* kSetupUtilityFile = "setupc";
inline constexpr const char* kPairInstallerFile = "pairinst";
#endif

// pairinst's exit codes: what its caller learns of an installation beyond the output file.
enum PairinstExit : int {
  kPairinstInstalled = 0,           // the setup utility ran and ended with success
  kPairinstNoSetupUtility = 1,      // the setup utility was not found or did not start
  kPairinstSetupUtilityFailed = 2,  // it ran and ended with a failure
  kPairinstNoOutputFile = 3,        // the output file could not be created; nothing was run
};

inline constexpr const char* kCom0comKey = "SOFTWARE\\com0com";
inline constexpr const char* kCom0comValue = "Install_Dir";
inline constexpr const char* kCom0comUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\com0com";
inline constexpr const char* kCom0comUninstallValue = "InstallLocation";

// com0com's installation folder as recorded in the registry, possibly empty: "Install_Dir", else the
// uninstall record's "InstallLocation", each read in the 64-bit view and then in the 32-bit view.
// Registry errors are swallowed: the result is what was read before the error.
std::filesystem::path com0comInstallDir(RegistryReader& registry) noexcept;

// `folder` joined with `file`, with exactly one separator between them.
std::filesystem::path FileInFolder(const std::filesystem::path& folder, const char* file);

// The folder of the pair tools (pairinst; on Linux also the pair setup utility and the pair keeper) for
// a program in `programFolder`: beside it when pairinst is there (a build folder, a Windows
// installation), else the installed tools folder relative to it when that exists, else `programFolder`
// itself, so that a missing tool is reported where a build would have put it.
std::filesystem::path PairToolsFolder(const std::filesystem::path& programFolder);

// Non-throwing existence tests: a directory, a file (not a directory).
bool FolderExists(const std::filesystem::path& path) noexcept;
bool FileExists(const std::filesystem::path& path) noexcept;

}  // namespace orv
