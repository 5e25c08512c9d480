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

// The two views of the machine's registry on 64-bit Windows: 32-bit installers write theirs to the
// 32-bit one.
enum class RegistryView { Bits64, Bits32 };

class RegistryReader {
 public:
  virtual ~RegistryReader() = default;
  // Opens `path` under HKEY_LOCAL_MACHINE for reading, in the running program's own view; null when
  // the key does not open. Throws on an access error other than a missing key.
  virtual std::unique_ptr<RegistryKey> OpenLocalMachineKey(std::string_view path) = 0;
  // The same in the view `view`. A registry with one view only (32-bit Windows, the Linux stand-in)
  // answers every view from it, which is what this default does.
  virtual std::unique_ptr<RegistryKey> OpenLocalMachineKeyInView(std::string_view path, RegistryView view) {
    (void)view;
    return OpenLocalMachineKey(path);
  }
};

// The platform's registry: the real one on Windows, the file-backed stand-in elsewhere.
RegistryReader& SystemRegistry();

}  // namespace orv
