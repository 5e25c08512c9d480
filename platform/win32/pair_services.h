#pragma once
// The pair tools' operating-system side on Windows: SetupAPI for the device list, the shell (with
// elevation) for starting the installer and com0com's setup utility, and the temporary folder.
#include "pairs/pairServices.h"

namespace orv {

// SetupAPI is linked directly, so it stays loaded for the whole process and every scan can use it,
// however scans overlap.
class TSetupApiDeviceSource : public TDeviceSource {
 public:
  bool AcquireFunctions() override { return true; }
  void ReleaseFunctions() override {}
  std::unique_ptr<TDeviceSet> OpenPresentDevices() override;
};

class TShellProcessStarter : public TProcessStarter {
 public:
  bool IsMemberOfLocalGroup(uint32_t rid) override;
  std::unique_ptr<TStartedProcess> ShellStart(void* owner, std::string_view verb, const std::filesystem::path& program,
                                              std::string_view parameters) override;
  // Dispatches every pending message of this thread.
  void ProcessPendingMessages() override;
};

class TWin32PairFileSystem : public TPairFileSystem {
 public:
  std::filesystem::path ProgramFolder() override;
  std::filesystem::path TempFolder() override;
  std::filesystem::path TempFileCandidate(const std::filesystem::path& folder, std::string_view prefix,
                                          uint16_t unique) override;
};

}  // namespace orv
