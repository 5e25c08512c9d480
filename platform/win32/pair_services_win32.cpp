// The pair tools' operating-system side on Windows: SetupAPI for the device list, the shell (with
// elevation) for starting the installer and com0com's setup utility, and the temporary folder.
#include "pairs/pair_services.h"

// windows.h comes before the headers that need its types.
#include <windows.h>

#include <setupapi.h>
#include <shellapi.h>

#include <vector>

#include "base/system_error.h"
#include "base/text_codec.h"

namespace orv {
namespace {

// Wraps one device registry key opened by SetupApiDeviceSet::OpenDeviceKey and owns it: the
// destructor closes the key, and copying is deleted so it is closed once.
class Win32DeviceKey : public DeviceKey {
 public:
  explicit Win32DeviceKey(HKEY key) : key_(key) {}
  ~Win32DeviceKey() override { RegCloseKey(key_); }
  Win32DeviceKey(const Win32DeviceKey&) = delete;
  Win32DeviceKey& operator=(const Win32DeviceKey&) = delete;

  // Returns nullopt unless the value exists, is REG_DWORD and is exactly four bytes long, so a
  // missing value, a value of another type and a short value are all treated the same way.
  std::optional<uint32_t> ReadDword(const char* name) override {
    DWORD type = 0;
    DWORD value = 0;
    DWORD bytes = sizeof value;
    if (RegQueryValueExW(key_, Utf8ToWide(name).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &bytes) !=
            ERROR_SUCCESS ||
        type != REG_DWORD || bytes != sizeof value)
      return std::nullopt;
    return value;
  }

  // Accepts REG_SZ and REG_EXPAND_SZ, returning the latter unexpanded; a value larger than the
  // buffer fails with ERROR_MORE_DATA and gives false.
  bool ReadString(const char* name, std::span<char16_t> buffer) override {
    // Read into our own copy: a failed read may leave the buffer in any state.
    std::vector<wchar_t> copy(buffer.size(), L'\0');
    DWORD type = 0;
    // The size is given in bytes; for example, a buffer of 8 elements allows 16 bytes.
    DWORD bytes = static_cast<DWORD>(copy.size() * sizeof(wchar_t));
    if (RegQueryValueExW(key_, Utf8ToWide(name).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(copy.data()),
                         &bytes) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
      return false;
    // The whole zero-filled copy goes across, so everything past the text in the caller's buffer
    // reads as zeros.
    std::copy(copy.begin(), copy.end(), buffer.begin());
    return true;
  }

 private:
  HKEY key_;
};

// Owns a SetupAPI device list and tracks one current device; ReadProperty and OpenDeviceKey act on
// the device that EnumDevice last selected.
class SetupApiDeviceSet : public DeviceSet {
 public:
  explicit SetupApiDeviceSet(HDEVINFO set) : set_(set) {}
  ~SetupApiDeviceSet() override { SetupDiDestroyDeviceInfoList(set_); }
  SetupApiDeviceSet(const SetupApiDeviceSet&) = delete;
  SetupApiDeviceSet& operator=(const SetupApiDeviceSet&) = delete;

  // Returns false once the index passes the last device, so a loop over indexes from 0 stops
  // there.
  bool EnumDevice(uint32_t index) override {
    // The structure is reset, with its size set, before each call; SetupAPI requires cbSize to be
    // set.
    device_ = SP_DEVINFO_DATA{};
    device_.cbSize = sizeof device_;
    return SetupDiEnumDeviceInfo(set_, index, &device_) != FALSE;
  }

  // The enum value is passed unchanged as the SetupAPI property code; no required size is asked
  // for, so a value too large for the buffer simply gives false.
  bool ReadProperty(DeviceProperty which, std::span<char> buffer) override {
    DWORD type = 0;
    return SetupDiGetDeviceRegistryPropertyA(set_, &device_, static_cast<DWORD>(which), &type,
                                             reinterpret_cast<BYTE*>(buffer.data()), static_cast<DWORD>(buffer.size()),
                                             nullptr) != FALSE;
  }

  std::unique_ptr<DeviceKey> OpenDeviceKey() override {
    const HKEY key = SetupDiOpenDevRegKey(set_, &device_, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    // Failure is checked both as INVALID_HANDLE_VALUE and as null; either gives nullptr and
    // nothing needs closing.
    if (key == INVALID_HANDLE_VALUE || key == nullptr) return nullptr;
    return std::make_unique<Win32DeviceKey>(key);
  }

 private:
  HDEVINFO set_;
  SP_DEVINFO_DATA device_{};
};

// Owns the handle of a process started by ShellStart and closes it on destruction.
class ShellProcess : public StartedProcess {
 public:
  explicit ShellProcess(HANDLE process) : process_(process) {}
  ~ShellProcess() override { CloseHandle(process_); }
  ShellProcess(const ShellProcess&) = delete;
  ShellProcess& operator=(const ShellProcess&) = delete;

  ProcessWait WaitForEndOrInput() override {
    // Wakes either when the process ends or when input arrives for this thread, so a waiting user
    // interface can keep dispatching messages.
    const DWORD result = MsgWaitForMultipleObjects(1, &process_, FALSE, INFINITE, QS_ALLINPUT);
    if (result == WAIT_OBJECT_0) return ProcessWait::Ended;
    // The wait also ends when a message arrives; the caller can then dispatch it, for example
    // through ProcessPendingMessages, and wait again.
    if (result == WAIT_OBJECT_0 + 1) return ProcessWait::DispatchDue;
    if (result == WAIT_FAILED) ThrowLastOSError();
    return ProcessWait::Other;
  }

  std::optional<uint32_t> ExitCode() override {
    DWORD code = 0;
    // A process that is still running reports STILL_ACTIVE and gives nullopt, and so does a
    // process whose real exit code equals that value.
    if (!GetExitCodeProcess(process_, &code) || code == STILL_ACTIVE) return std::nullopt;
    return static_cast<uint32_t>(code);
  }

 private:
  HANDLE process_;
};

// SetupAPI is linked directly, so it stays loaded for the whole process and every scan can use it,
// however scans overlap.
class SetupApiDeviceSource : public DeviceSource {
 public:
  bool AcquireFunctions() override { return true; }
  void ReleaseFunctions() override {}
  std::unique_ptr<DeviceSet> OpenPresentDevices() override;
};

class ShellProcessStarter : public ProcessStarter {
 public:
  bool IsMemberOfLocalGroup(uint32_t rid) override;
  std::unique_ptr<StartedProcess> ShellStart(void* owner, std::string_view verb, const std::filesystem::path& program,
                                             std::string_view parameters) override;
  // Dispatches every pending message of this thread.
  void ProcessPendingMessages() override;
};

class Win32PairFileSystem : public PairFileSystem {
 public:
  std::filesystem::path ProgramFolder() override;
  std::filesystem::path TempFolder() override;
  std::filesystem::path TempFileCandidate(const std::filesystem::path& folder, std::string_view prefix,
                                          uint16_t unique) override;
};

}  // namespace

// Lists the devices of every class that are present now; nullptr on failure, and the list is
// destroyed with the returned set.
std::unique_ptr<DeviceSet> SetupApiDeviceSource::OpenPresentDevices() {
  const HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
  if (set == INVALID_HANDLE_VALUE) return nullptr;
  return std::make_unique<SetupApiDeviceSet>(set);
}

// Builds the SID of a builtin local group from its relative id, for example
// DOMAIN_ALIAS_RID_ADMINS for Administrators, and checks the caller's token against it.
bool ShellProcessStarter::IsMemberOfLocalGroup(uint32_t rid) {
  SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
  PSID group = nullptr;
  if (!AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID, rid, 0, 0, 0, 0, 0, 0, &group))
    return false;
  BOOL member = FALSE;
  // A null token means the calling thread's token. Under UAC, an unelevated administrator's token
  // holds the Administrators SID as deny-only, so the check answers false until the program is
  // elevated.
  const bool asked = CheckTokenMembership(nullptr, group, &member) != FALSE;
  FreeSid(group);
  // A failed allocation or a failed check counts as not a member.
  return asked && member;
}

std::unique_ptr<StartedProcess> ShellProcessStarter::ShellStart(void* owner, std::string_view verb,
                                                                const std::filesystem::path& program,
                                                                std::string_view parameters) {
  const std::wstring verbText = Utf8ToWide(verb);
  const std::wstring file = program.wstring();
  const std::wstring parameterText = Utf8ToWide(parameters);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // NOCLOSEPROCESS returns the new process handle; FLAG_NO_UI keeps the shell from showing its own
  // error dialogs, so failures come back as errors that get thrown.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  info.hwnd = static_cast<HWND>(owner);
  // An empty verb passes null, so the shell uses the file's default verb.
  info.lpVerb = verbText.empty() ? nullptr : verbText.c_str();
  info.lpFile = file.c_str();  // the file to start, never part of a command line
  info.lpParameters = parameterText.c_str();
  info.nShow = SW_SHOWNORMAL;
  // The three wide strings must outlive this call, because info only points into them.
  if (!ShellExecuteExW(&info)) ThrowLastOSError();
  // The shell can carry out a request without starting a new process, and then no handle is
  // returned.
  if (!info.hProcess) return nullptr;
  return std::make_unique<ShellProcess>(info.hProcess);
}

void ShellProcessStarter::ProcessPendingMessages() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

// GetModuleFileNameW truncates and returns the buffer size when the path does not fit. For
// example, a 300-character path in 260 elements returns 260; the buffer doubles to 520, and the
// next call returns 300.
std::filesystem::path Win32PairFileSystem::ProgramFolder() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) ThrowLastOSError();
    if (length < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), length)).parent_path();
    buffer.resize(buffer.size() * 2);
  }
}

// GetTempPathW returns the length without the terminator on success, or the size needed,
// terminator included, when the buffer is too small; the path it returns ends in a backslash, and
// that backslash is kept.
std::filesystem::path Win32PairFileSystem::TempFolder() {
  std::vector<wchar_t> buffer(MAX_PATH + 1);
  DWORD length = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
  if (length > buffer.size()) {
    buffer.resize(length);
    length = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
  }
  // Throws if the path grew again between the two calls.
  if (length == 0 || length > buffer.size()) ThrowLastOSError();
  return std::filesystem::path(std::wstring(buffer.data(), length));
}

// The name is formed from the folder, up to the first three characters of the prefix, the number
// in hexadecimal and ".TMP". For example, "pair" and 0x1A2B give pai1A2B.TMP; whether that file
// exists is not checked.
std::filesystem::path Win32PairFileSystem::TempFileCandidate(const std::filesystem::path& folder,
                                                             std::string_view prefix, uint16_t unique) {
  // GetTempFileNameW requires a buffer of MAX_PATH characters.
  wchar_t name[MAX_PATH] = {};
  // A nonzero number makes GetTempFileNameW only form the name, not create the file.
  if (GetTempFileNameW(folder.c_str(), Utf8ToWide(prefix).c_str(), unique, name) == 0) ThrowLastOSError();
  return std::filesystem::path(std::wstring(name));
}

// The statics are built once, on first call, and live until the process ends; services holds
// pointers to the other three and to the registry reader.
PairServices& PlatformPairServices() {
  static SetupApiDeviceSource devices;
  static ShellProcessStarter starter;
  static Win32PairFileSystem files;
  static PairServices services{&devices, &SystemRegistry(), &starter, &files, {}};
  return services;
}

}  // namespace orv
