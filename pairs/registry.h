#pragma once
// Read access to the machine-wide registry, as much as the com0com folder lookup needs.
// Windows reads the real registry; elsewhere a small file-backed stand-in answers.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orv {

// An open key; closed when destroyed.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  // The string value `name` (UTF-8); nullopt when the value is missing. Throws on an access error.
  virtual std::optional<std::string> ReadString(std::string_view name) = 0;
};

class RegistryReader {
 public:
  virtual ~RegistryReader() = default;
  // Opens `path` under HKEY_LOCAL_MACHINE for reading; null when the key does not open.
  // Throws on an access error other than a missing key.
  virtual std::unique_ptr<RegistryKey> OpenLocalMachineKey(std::string_view path) = 0;
};

// The platform's registry: the real one on Windows, the file-backed stand-in elsewhere.
RegistryReader& SystemRegistry();

}  // namespace orv
