#pragma once
// What pair installation and removal need from the operating system: starting a program through the
// shell (elevated when needed) and waiting for it, the token's group membership, and the folders and
// temporary names involved. One implementation per platform, fakes in tests.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pairs/device_source.h"
#include "pairs/registry.h"

namespace orv {

enum class ProcessWait {
  Ended,        // the process has ended
  DispatchDue,  // the caller's loop has work (Windows: input is waiting) — run it, then wait again
  Other,        // nothing to do; wait again
};

// A started process; its handle is closed when destroyed.
class StartedProcess {
 public:
  virtual ~StartedProcess() = default;
  // Waits until the process ends or the caller's loop needs a turn. Throws EOSError when the wait fails.
  virtual ProcessWait WaitForEndOrInput() = 0;
  // The exit code once WaitForEndOrInput said Ended; nullopt when the system does not tell it (the process
  // was killed by a signal, or the code cannot be read).
  virtual std::optional<uint32_t> ExitCode() = 0;
};

class ProcessStarter {
 public:
  virtual ~ProcessStarter() = default;
  // Whether the current token is a member of the builtin local group `rid` (544: Administrators).
  virtual bool IsMemberOfLocalGroup(uint32_t rid) = 0;
  // Starts `program` through the shell, owned by the window `owner` (may be null), with `verb` ("runas" or empty) and
  // `parameters`, passing the program as the file to start (never inside a command line). Null when the shell returned
  // no process handle. Throws EOSError with the system's text when the start fails.
  virtual std::unique_ptr<StartedProcess> ShellStart(void* owner, std::string_view verb,
                                                     const std::filesystem::path& program,
                                                     std::string_view parameters) = 0;
  // The platform's own way to process the application's pending window messages.
  virtual void ProcessPendingMessages() = 0;
};

class PairFileSystem {
 public:
  virtual ~PairFileSystem() = default;
  // The folder of the running program.
  virtual std::filesystem::path ProgramFolder() = 0;
  // The user's temporary folder.
  virtual std::filesystem::path TempFolder() = 0;
  // A temporary file name in `folder` made of `prefix` and the nonzero 16-bit number `unique`; the
  // file is not created.
  virtual std::filesystem::path TempFileCandidate(const std::filesystem::path& folder, std::string_view prefix,
                                                  uint16_t unique) = 0;
};

// Everything the pair inventory, installation and removal work with. The pointed-to objects outlive
// every handler and refresher that uses them, and may be used from several threads at once.
struct PairServices {
  DeviceSource* devices = nullptr;
  RegistryReader* registry = nullptr;
  ProcessStarter* starter = nullptr;
  PairFileSystem* files = nullptr;
  // Keeps the caller's event loop alive while a started program runs (main thread only). Empty: the
  // platform's own message processing.
  std::function<void()> processMessages;
};

// The platform's services, one set per process. The program sets processMessages once at start.
PairServices& PlatformPairServices();

}  // namespace orv
