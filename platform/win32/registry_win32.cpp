// The machine-wide registry, read as the com0com folder lookup needs it.
#include <windows.h>

#include <vector>

#include "base/system_error.h"
#include "base/text_codec.h"
#include "pairs/registry.h"

namespace orv {
namespace {

class Win32RegistryKey : public RegistryKey {
 public:
  explicit Win32RegistryKey(HKEY key) : key_(key) {}
  ~Win32RegistryKey() override { RegCloseKey(key_); }
  Win32RegistryKey(const Win32RegistryKey&) = delete;
  Win32RegistryKey& operator=(const Win32RegistryKey&) = delete;

  std::optional<std::string> ReadString(std::string_view name) override {
    const std::wstring valueName = Utf8ToWide(name);
    for (int attempt = 0; attempt < 4; ++attempt) {  // the value may grow between the size query and the read
      DWORD type = 0;
      DWORD bytes = 0;
      LONG result = RegQueryValueExW(key_, valueName.c_str(), nullptr, &type, nullptr, &bytes);
      if (result == ERROR_FILE_NOT_FOUND) return std::nullopt;
      if (result != ERROR_SUCCESS) throw OSError(static_cast<DWORD>(result));
      if (type != REG_SZ && type != REG_EXPAND_SZ)
        throw EOSError(ERROR_INVALID_DATA, "Invalid data type for '" + std::string(name) + "'");
      std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1, L'\0');
      bytes = static_cast<DWORD>((buffer.size() - 1) * sizeof(wchar_t));
      result =
          RegQueryValueExW(key_, valueName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &bytes);
      if (result == ERROR_MORE_DATA) continue;
      if (result != ERROR_SUCCESS) throw OSError(static_cast<DWORD>(result));
      // The stored text need not carry its terminator; the extra element supplies one.
      return WideToUtf8(std::wstring(buffer.data()));
    }
    throw OSError(ERROR_MORE_DATA);
  }

 private:
  HKEY key_;
};

class Win32Registry : public RegistryReader {
 public:
  std::unique_ptr<RegistryKey> OpenLocalMachineKey(std::string_view path) override { return Open(path, KEY_READ); }

  // 32-bit Windows ignores both view flags and reads its one view.
  std::unique_ptr<RegistryKey> OpenLocalMachineKeyInView(std::string_view path, RegistryView view) override {
    return Open(path, KEY_READ | (view == RegistryView::Bits64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY));
  }

 private:
  static std::unique_ptr<RegistryKey> Open(std::string_view path, REGSAM access) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, Utf8ToWide(path).c_str(), 0, access, &key) != ERROR_SUCCESS) return nullptr;
    return std::make_unique<Win32RegistryKey>(key);
  }
};

}  // namespace

RegistryReader& SystemRegistry() {
  static Win32Registry registry;
  return registry;
}

}  // namespace orv
