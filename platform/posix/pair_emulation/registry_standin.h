#pragma once
// The Linux stand-in for the few machine-wide registry values the pair tools read: a small text file
// of the user's, since our pair registry and its setup utility belong to the user too.
//
//   ($XDG_DATA_HOME or ~/.local/share)/Lindqvo/OrvalisTunnel/registry.ini
//
//   [SOFTWARE\com0com]
//   Install_Dir=/opt/orvalis tunnel/bin
//
// Section and value names compare without regard to case, as registry names do; a value is the rest
// of its line after the first "=".
#include <filesystem>
#include <string>
#include <string_view>

#include "pairs/registry.h"

namespace orv {

// Where the stand-in file lives; empty when no data folder is known.
std::filesystem::path RegistryStandInFile();

class RegistryStandInReader : public RegistryReader {
 public:
  // The user's stand-in file, looked up again at every open.
  RegistryStandInReader() = default;
  explicit RegistryStandInReader(std::filesystem::path file) : file_(std::move(file)) {}
  // Reads the file anew on every open, so a change shows at once. Throws when the file exists but
  // cannot be read or is implausibly large.
  std::unique_ptr<RegistryKey> OpenLocalMachineKey(std::string_view path) override;

 private:
  std::filesystem::path file_;  // empty: the user's file
};

// Sets `name` in key `path` of the stand-in file, creating it if needed; the file is replaced whole.
// Lets an installation record where the setup utility lives. Throws on failure.
void WriteRegistryStandInValue(std::string_view path, std::string_view name, std::string_view value);

}  // namespace orv
