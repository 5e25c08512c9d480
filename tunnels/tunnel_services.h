#pragma once
// Everything the tunnel and slot objects use from outside: the user interface, the port pairs, the
// slot workers, the relay settings, the settings file and the notification router. The program
// gives the real ones (PlatformTunnelServices), tests give fakes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/connection.h"
#include "pairs/c0c.h"
#include "session/key_check.h"
#include "session/session_settings.h"
#include "settings/ini_file.h"
#include "tunnels/notification_router.h"
#include "tunnels/user_dialogs.h"

namespace orv {

// The port pairs as the slots need them. Each call scans afresh.
class PairAccess {
 public:
  virtual ~PairAccess() = default;
  // The pair numbered `pairId`, if present.
  virtual std::optional<TC0cPair> FindPair(int32_t pairId) = 0;
  // Installs one pair; nullopt when no new pair appeared. Throws when the installer cannot start.
  virtual std::optional<TC0cPair> AddPair() = 0;
  // Why the last AddPair gave nullopt; empty when it gave a pair or nobody knows.
  virtual std::string LastAddFailure() { return {}; }
  // Removes pair `pairId`. Throws EPairNotRemoved when the setup utility is missing or fails, and the
  // start's error when it cannot start.
  virtual void UninstallPair(int32_t pairId) = 0;
};

// A running slot worker, as its slot sees it: asked to end, and waited for a bounded time.
class SlotWorker {
 public:
  virtual ~SlotWorker() = default;
  virtual void Terminate() noexcept = 0;
  // True once the worker has done its last act.
  virtual bool WaitForEnd(std::chrono::milliseconds timeout) = 0;
};

// Starts the workers of the slots.
class WorkerFactory {
 public:
  virtual ~WorkerFactory() = default;
  // A COM port slot's worker on the port named by slot->PortName.
  virtual std::unique_ptr<SlotWorker> StartComPort(const PConnectionInfo& slot) = 0;
  // A client slot's relay session with `tunnelKey` exactly as typed.
  virtual std::unique_ptr<SlotWorker> StartSession(const PConnectionInfo& slot, const std::string& tunnelKey) = 0;
  // A server slot listening on `port` of any local address; null when it cannot listen.
  virtual std::unique_ptr<SlotWorker> StartServer(const PConnectionInfo& slot, uint16_t port) = 0;
};

// Every time rule of the tunnel objects in one place; tests scale them.
struct TunnelTimings {
  uint32_t workerEndWaitMs = 2000;    // how long a restart waits for the slot's previous worker
  uint32_t keepAliveIntervalMs = 20;  // how often a wait lets the user interface work
};

struct TunnelServices {
  UserDialogs* dialogs = nullptr;
  PairAccess* pairs = nullptr;
  WorkerFactory* workers = nullptr;
  NotificationRouter* router = nullptr;
  // The settings file, opened anew for each load or save (create: make its folder).
  std::function<std::unique_ptr<IniFile>(bool create)> openSettings;
  // Read at every key check and session start, as every setting is.
  std::function<RelaySettings()> relaySettings;
  // The key check; CheckTunnelKey unless a test gives its own.
  std::function<KeyCheckResult(std::string_view keyBoxText, const RelaySettings& settings,
                               const std::function<void()>& keepUiAlive)>
      checkKey;
  // The incoming-connections port of the connection settings (12892 unless changed).
  std::function<int32_t()> incomingPort;
  // True once the program was asked to stop (SIGTERM, SIGINT): key checks and starts end early.
  std::function<bool()> stopRequested;
  TunnelTimings timings;
};

}  // namespace orv
