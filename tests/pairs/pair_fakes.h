#pragma once
// Fakes for the pair tools' OS side: a table of devices, a registry map, a recording launcher and a
// folder layout in a real temporary directory (with blanks in its name).
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/system_error.h"
#include "base/text_codec.h"
#include "pairs/memory_devices.h"
#include "pairs/pair_services.h"
#include "support/temp_dir.h"

namespace orv::test {

namespace fs = std::filesystem;

inline void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Device shorthands: the bus device carrying PortNum, and the two port devices.
inline DeviceRecord BusDevice(uint32_t portNum) {
  return {HardwareIdList("root\\com0com"), std::string(), true, portNum, std::nullopt};
}
inline DeviceRecord PortDevice(const std::string& location, std::optional<std::string> portName) {
  return {HardwareIdList("com0com\\port"), location, true, std::nullopt, std::move(portName)};
}
inline DeviceRecord OtherDevice(const std::string& hardwareId, const std::string& location) {
  return {HardwareIdList(hardwareId), location, true, std::nullopt, std::string("COM1")};
}

// A device source over a table that the test may change between scans. Counts what is held, so
// that a test can see every acquisition matched by a release. Thread-safe.
class FakeDeviceSource : public DeviceSource {
 public:
  explicit FakeDeviceSource(std::vector<DeviceRecord> devices = {}) : devices_(std::move(devices)) {}

  void SetDevices(std::vector<DeviceRecord> devices) {
    std::lock_guard lock(mutex_);
    devices_ = std::move(devices);
  }
  void AddDevices(const std::vector<DeviceRecord>& devices) {
    std::lock_guard lock(mutex_);
    devices_.insert(devices_.end(), devices.begin(), devices.end());
  }

  bool functionsAvailable = true;
  bool setAvailable = true;
  // Runs while a device of a set is selected (index given), with the functions held: lets a test
  // start another scan in the middle of this one.
  std::function<void(uint32_t index)> onEnumDevice;

  std::atomic<int> functionsHeld{0};
  std::atomic<int> setsOpen{0};
  std::atomic<int> keysOpen{0};
  std::atomic<int> setsBuilt{0};
  std::atomic<int> useWithoutFunctions{0};  // device calls made while no scan held the functions

  bool AcquireFunctions() override {
    if (!functionsAvailable) return false;
    ++functionsHeld;
    return true;
  }
  void ReleaseFunctions() override { --functionsHeld; }

  std::unique_ptr<DeviceSet> OpenPresentDevices() override {
    CheckFunctions();
    if (!setAvailable) return nullptr;
    std::lock_guard lock(mutex_);
    ++setsBuilt;
    return std::make_unique<CountingSet>(*this, devices_);
  }

 private:
  void CheckFunctions() {
    if (functionsHeld.load() <= 0) ++useWithoutFunctions;
  }

  class CountingKey : public DeviceKey {
   public:
    CountingKey(FakeDeviceSource& source, std::unique_ptr<DeviceKey> key) : source_(source), key_(std::move(key)) {
      ++source_.keysOpen;
    }
    ~CountingKey() override { --source_.keysOpen; }
    std::optional<uint32_t> ReadDword(const char* name) override {
      source_.CheckFunctions();
      return key_->ReadDword(name);
    }
    bool ReadString(const char* name, std::span<char16_t> buffer) override {
      source_.CheckFunctions();
      return key_->ReadString(name, buffer);
    }

   private:
    FakeDeviceSource& source_;
    std::unique_ptr<DeviceKey> key_;
  };

  class CountingSet : public InMemoryDeviceSet {
   public:
    CountingSet(FakeDeviceSource& source, std::vector<DeviceRecord> devices)
        : InMemoryDeviceSet(std::move(devices)), source_(source) {
      ++source_.setsOpen;
    }
    ~CountingSet() override { --source_.setsOpen; }
    bool EnumDevice(uint32_t index) override {
      source_.CheckFunctions();
      const bool found = InMemoryDeviceSet::EnumDevice(index);
      if (found && source_.onEnumDevice) source_.onEnumDevice(index);
      return found;
    }
    bool ReadProperty(DeviceProperty which, std::span<char> buffer) override {
      source_.CheckFunctions();
      return InMemoryDeviceSet::ReadProperty(which, buffer);
    }
    std::unique_ptr<DeviceKey> OpenDeviceKey() override {
      source_.CheckFunctions();
      auto key = InMemoryDeviceSet::OpenDeviceKey();
      return key ? std::make_unique<CountingKey>(source_, std::move(key)) : nullptr;
    }

   private:
    FakeDeviceSource& source_;
  };

  std::mutex mutex_;
  std::vector<DeviceRecord> devices_;
};

// A registry of keys and string values in the two views of 64-bit Windows; a key may be made to fail
// on open or on read (in either view).
class FakeRegistry : public RegistryReader {
 public:
  using KeyMap = std::map<std::string, std::map<std::string, std::string>>;
  KeyMap keys;           // the program's own view, which is the 64-bit one
  KeyMap keys32;         // the 32-bit view
  std::string failOpen;  // opening this key throws
  std::string failRead;  // reading from this key throws
  int keysOpen = 0;
  std::vector<std::string> opened;  // each open: the path, with "64 " or "32 " before it when a view was named

  std::unique_ptr<RegistryKey> OpenLocalMachineKey(std::string_view path) override {
    opened.emplace_back(path);
    return Open(keys, path);
  }
  std::unique_ptr<RegistryKey> OpenLocalMachineKeyInView(std::string_view path, RegistryView view) override {
    const bool bits64 = view == RegistryView::Bits64;
    opened.push_back((bits64 ? "64 " : "32 ") + std::string(path));
    return Open(bits64 ? keys : keys32, path);
  }

 private:
  std::unique_ptr<RegistryKey> Open(const KeyMap& view, std::string_view path) {
    if (path == failOpen) throw EOSError(5, "Access is denied");
    const auto found = view.find(std::string(path));
    if (found == view.end()) return nullptr;
    return std::make_unique<Key>(*this, found->second, path == failRead);
  }

  class Key : public RegistryKey {
   public:
    Key(FakeRegistry& owner, const std::map<std::string, std::string>& values, bool fail)
        : owner_(owner), values_(values), fail_(fail) {
      ++owner_.keysOpen;
    }
    ~Key() override { --owner_.keysOpen; }
    std::optional<std::string> ReadString(std::string_view name) override {
      if (fail_) throw EOSError(5, "Access is denied");
      const auto found = values_.find(std::string(name));
      if (found == values_.end()) return std::nullopt;
      return found->second;
    }

   private:
    FakeRegistry& owner_;
    const std::map<std::string, std::string>& values_;
    bool fail_;
  };
};

// A started process that answers the waits from a script and then ends.
class ScriptedProcess : public StartedProcess {
 public:
  ScriptedProcess(std::vector<ProcessWait> script, std::atomic<int>& open, bool failAtEnd,
                  std::optional<uint32_t> exitCode)
      : script_(std::move(script)), open_(open), failAtEnd_(failAtEnd), exitCode_(exitCode) {
    ++open_;
  }
  ~ScriptedProcess() override { --open_; }
  ProcessWait WaitForEndOrInput() override {
    if (next_ < script_.size()) return script_[next_++];
    if (failAtEnd_) throw EOSError(6, "The handle is invalid.");
    return ProcessWait::Ended;
  }
  std::optional<uint32_t> ExitCode() override { return exitCode_; }

 private:
  std::vector<ProcessWait> script_;
  size_t next_ = 0;
  std::atomic<int>& open_;
  bool failAtEnd_;
  std::optional<uint32_t> exitCode_;
};

struct StartCall {
  std::string verb;
  fs::path program;
  std::string parameters;
};

// Records every start; `onStart` plays the started program (before the wait), `declineWith` makes the
// start fail as a declined elevation does.
class FakeStarter : public ProcessStarter {
 public:
  bool administrator = false;
  std::optional<EOSError> declineWith;
  bool noProcessHandle = false;
  std::vector<ProcessWait> waitScript;
  bool waitFails = false;
  std::optional<uint32_t> exitCode = 0;  // what the started program ends with
  std::function<void(const StartCall&)> onStart;
  std::vector<StartCall> calls;
  std::atomic<int> processesOpen{0};
  int platformDispatches = 0;

  bool IsMemberOfLocalGroup(uint32_t rid) override { return rid == 544 && administrator; }
  std::unique_ptr<StartedProcess> ShellStart(void*, std::string_view verb, const fs::path& program,
                                             std::string_view parameters) override {
    calls.push_back({std::string(verb), program, std::string(parameters)});
    if (declineWith) throw *declineWith;
    if (onStart) onStart(calls.back());
    if (noProcessHandle) return nullptr;
    return std::make_unique<ScriptedProcess>(waitScript, processesOpen, waitFails, exitCode);
  }
  void ProcessPendingMessages() override { ++platformDispatches; }
};

// The program's folder and the temporary folder inside one TempDir; candidate names as Windows forms
// them, with every candidate asked for recorded.
class FakeFileSystem : public PairFileSystem {
 public:
  explicit FakeFileSystem(const fs::path& root)
      : programFolder(root / "Program Files" / "Orvalis Tunnel"), tempFolder(root / "Temp Folder") {
    fs::create_directories(programFolder);
    fs::create_directories(tempFolder);
  }
  fs::path programFolder;
  fs::path tempFolder;
  std::vector<fs::path> candidates;

  fs::path ProgramFolder() override { return programFolder; }
  fs::path TempFolder() override { return tempFolder; }
  fs::path TempFileCandidate(const fs::path& folder, std::string_view prefix, uint16_t unique) override {
    char number[8];
    std::snprintf(number, sizeof number, "%X", static_cast<unsigned>(unique));
    candidates.push_back(folder / (std::string(prefix) + number + ".TMP"));
    return candidates.back();
  }
};

}  // namespace orv::test
