#pragma once
// Helpers for tests that run the real programs: build-tree paths as the running platform sees them,
// and a com0com installation record in the platform's registry for the test's lifetime.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include "platform/posix/pair_emulation/registry_standin.h"
#endif

#include "base/text_codec.h"
#include "pairs/c0c_install_dir.h"

namespace orv::test {

// A path from the build (a host path) as this process sees it: under Wine, host paths are on drive Z.
inline std::filesystem::path BuildPath(const std::string& hostPath) {
#ifdef _WIN32
  if (!hostPath.empty() && hostPath[0] == '/') {
    std::string windowsPath = "Z:" + hostPath;
    for (char& c : windowsPath)
      if (c == '/') c = '\\';
    return Utf8Path(windowsPath);
  }
#endif
  return Utf8Path(hostPath);
}

// Records `folder` as com0com's installation folder; removes the record again when destroyed.
// On Linux the record goes into a stand-in file under `dataHome`, which becomes XDG_DATA_HOME.
class ScopedCom0comRecord {
 public:
  ScopedCom0comRecord(const std::filesystem::path& folder, const std::filesystem::path& dataHome) {
#ifdef _WIN32
    (void)dataHome;
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\com0com", 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
      throw std::runtime_error("cannot create the com0com registry key");
    const std::wstring value = folder.wstring();
    const LONG result = RegSetValueExW(key, L"Install_Dir", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    if (result != ERROR_SUCCESS) throw std::runtime_error("cannot set Install_Dir");
#else
    if (const char* old = std::getenv("XDG_DATA_HOME")) oldDataHome_ = old;
    ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
    WriteRegistryStandInValue(kCom0comKey, kCom0comValue, PathUtf8(folder));
#endif
  }

  ~ScopedCom0comRecord() {
#ifdef _WIN32
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\com0com");
#else
    if (oldDataHome_)
      ::setenv("XDG_DATA_HOME", oldDataHome_->c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
#endif
  }
  ScopedCom0comRecord(const ScopedCom0comRecord&) = delete;
  ScopedCom0comRecord& operator=(const ScopedCom0comRecord&) = delete;

 private:
  std::optional<std::string> oldDataHome_;
};

}  // namespace orv::test
