/*
 * Adapts the user's pair registry to the portable pair services on Linux: pairs become in-memory
 * device records, programs are spawned directly and watched through a process descriptor or by
 * polling, and temporary files go in a private folder under the registry. PlatformPairServices
 * builds one shared set of these on first use.
 */
#include "platform/posix/pair_services_posix.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "base/system_error.h"
#include "pairs/memory_devices.h"
#include "pairs/param_text.h"
#include "platform/posix/pair_emulation/pair_registry.h"
#include "platform/posix/pair_emulation/registry_standin.h"
#include "platform/posix/spawn.h"

namespace orv {
namespace {

// How often the caller's loop gets a turn while a started program runs.
constexpr int kDispatchIntervalMs = 15;

class PosixStartedProcess : public StartedProcess {
 public:
  // If pidfd_open fails, pidFd_ is -1 and WaitForEndOrInput falls back to polling waitpid.
  explicit PosixStartedProcess(pid_t pid) : pid_(pid), pidFd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}

  ~PosixStartedProcess() override {
    if (pidFd_ >= 0) ::close(pidFd_);
    // A return of 0 means the program still runs; a return of its pid has just reaped it, so no
    // thread is needed.
    if (!reaped_ && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
      // Left before the program ended: reap it when it does, so it leaves no zombie behind.
      std::thread([pid = pid_] { WaitForExit(pid); }).detach();
    }
  }

  ProcessWait WaitForEndOrInput() override {
    if (pidFd_ >= 0) {
      pollfd entry{pidFd_, POLLIN, 0};
      // The descriptor turns readable when the process ends, so the blocking wait after it returns
      // at once.
      const int ready = ::poll(&entry, 1, kDispatchIntervalMs);
      if (ready < 0) {
        if (errno == EINTR) return ProcessWait::Other;
        ThrowLastOSError();
      }
      if (ready == 0) return ProcessWait::DispatchDue;
      Reaped(WaitForExit(pid_));
      return ProcessWait::Ended;
    }
    // Without process descriptors, look at the process between turns of the caller's loop.
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    // ECHILD means the child was reaped elsewhere: it counts as ended with no exit code, as a
    // killed program does.
    if (done == pid_ || (done < 0 && errno == ECHILD)) {
      Reaped(done == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
      return ProcessWait::Ended;
    }
    if (done < 0 && errno != EINTR) ThrowLastOSError();
    ::poll(nullptr, 0, kDispatchIntervalMs);
    return ProcessWait::DispatchDue;
  }

  std::optional<uint32_t> ExitCode() override { return exitCode_; }

 private:
  void Reaped(int status) {
    reaped_ = true;
    // A negative status leaves exitCode_ empty, so ExitCode returns nullopt.
    if (status >= 0) exitCode_ = static_cast<uint32_t>(status);
  }

  pid_t pid_;
  int pidFd_;
  bool reaped_ = false;
  std::optional<uint32_t> exitCode_;
};

std::vector<DeviceRecord> PairDevices(const std::vector<PosixPairRecord>& pairs) {
  std::vector<DeviceRecord> devices;
  // Three records per pair; pair 3 gives a bus record carrying 3, a port at CNCA3 named with its A
  // side and a port at CNCB3 named "-".
  devices.reserve(pairs.size() * 3);
  for (const PosixPairRecord& pair : pairs) {
    const auto n = static_cast<uint32_t>(pair.pairNumber);
    const std::string number = std::to_string(pair.pairNumber);
    devices.push_back({HardwareIdList("root\\com0com"), std::string(), true, n, std::nullopt});
    devices.push_back({HardwareIdList("com0com\\port"), "CNCA" + number, true, std::nullopt, pair.aSideName});
    devices.push_back({HardwareIdList("com0com\\port"), "CNCB" + number, true, std::nullopt, std::string("-")});
  }
  return devices;
}

}  // namespace

std::unique_ptr<DeviceSet> PosixPairDeviceSource::OpenPresentDevices() {
  try {
    return std::make_unique<InMemoryDeviceSet>(PairDevices(ListPairs()));
  } catch (const std::exception&) {
    return nullptr;  // an unreadable registry is a machine without pairs
  }
}

// True only for 544 and an effective user id of 0.
bool PosixProcessStarter::IsMemberOfLocalGroup(uint32_t rid) { return rid == 544 && ::geteuid() == 0; }

std::unique_ptr<StartedProcess> PosixProcessStarter::ShellStart(void* /*owner*/, std::string_view /*verb*/,
                                                                const std::filesystem::path& program,
                                                                std::string_view parameters) {
  // No work folder or output descriptor is set, so the child inherits this process's folder and
  // output.
  const pid_t pid = SpawnProgram({program, SplitParameterText(parameters), std::nullopt, -1});
  return std::make_unique<PosixStartedProcess>(pid);
}

std::filesystem::path PosixPairFileSystem::ProgramFolder() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : self.parent_path();
}

std::filesystem::path PosixPairFileSystem::TempFolder() {
  // A folder only this user can write to: in a shared one such as /tmp another user could take every
  // name in advance, or place a link where the installer's output goes.
  const std::filesystem::path folder = PairRegistryDir() / "tmp";
  // mkdir makes only the last level, so a missing registry folder throws; lstat sees a link as
  // itself, which fails the folder test below.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) ThrowLastOSError();
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) ThrowLastOSError();
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
    throw std::runtime_error("the temporary folder " + folder.string() +
                             " is not a folder of this user's that only this user can use");
  return folder;
}

std::filesystem::path PosixPairFileSystem::TempFileCandidate(const std::filesystem::path& folder,
                                                             std::string_view prefix, uint16_t unique) {
  char number[8];
  // unique 0x1A2B with prefix "ORV" gives ORV1A2B.TMP; at most four hex digits and the NUL fit the
  // buffer.
  std::snprintf(number, sizeof number, "%X", static_cast<unsigned>(unique));
  return folder / (std::string(prefix) + number + ".TMP");
}

PairServices& PlatformPairServices() {
  static PosixPairDeviceSource devices;
  static PosixProcessStarter starter;
  static PosixPairFileSystem files;
  // Built once on the first call and shared by every caller; the last member is value-initialized.
  static PairServices services{&devices, &SystemRegistry(), &starter, &files, {}};
  return services;
}

}  // namespace orv
