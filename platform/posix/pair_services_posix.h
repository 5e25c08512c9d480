#pragma once
// The pair tools' operating-system side on Linux. Our pair registry belongs to the user, so nothing
// here elevates: programs are spawned directly and waited for.
#include <sys/types.h>

#include "pairs/pair_services.h"

namespace orv {

// Presents each pair of the user's pair registry as com0com's three devices of it would look: the bus
// device ("root\com0com", "PortNum" n), the A-side port ("com0com\port", location "CNCA" n, "PortName"
// its COM name) and the B-side port ("com0com\port", location "CNCB" n, "PortName" "-").
class PosixPairDeviceSource : public DeviceSource {
 public:
  bool AcquireFunctions() override { return true; }
  void ReleaseFunctions() override {}
  // Null when the pair registry cannot be read.
  std::unique_ptr<DeviceSet> OpenPresentDevices() override;
};

// Spawns the program with its parameter text split at blanks outside double quotes. The elevation verb
// is ignored: the pair registry needs no more rights than the user's own.
class PosixProcessStarter : public ProcessStarter {
 public:
  // 544 (Administrators) counts the superuser as member.
  bool IsMemberOfLocalGroup(uint32_t rid) override;
  std::unique_ptr<StartedProcess> ShellStart(void* owner, std::string_view verb, const std::filesystem::path& program,
                                             std::string_view parameters) override;
  // No window messages to process here; the caller's loop runs through PairServices::processMessages.
  void ProcessPendingMessages() override {}
};

class PosixPairFileSystem : public PairFileSystem {
 public:
  std::filesystem::path ProgramFolder() override;
  // $TMPDIR when it names a folder, else /tmp.
  std::filesystem::path TempFolder() override;
  // `prefix`, `unique` in upper-case hexadecimal and ".TMP".
  std::filesystem::path TempFileCandidate(const std::filesystem::path& folder, std::string_view prefix,
                                          uint16_t unique) override;
};

}  // namespace orv
