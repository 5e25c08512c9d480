// orvalis-tunnel-headless: the tunnel manager without a window. It runs the very objects the window
// draws, prints the slots' status texts, and answers questions from its options.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/headless/headless_options.h"
#include "base/program_version.h"
#include "base/stop_request.h"
#include "base/terminal_echo.h"
#include "base/text_codec.h"
#include "base/text_compare.h"
#include "core/live_workers.h"
#include "core/notifications.h"
#include "core/trafficMonU.h"
#include "pairs/c0c_install_dir.h"
#include "pairs/pair_services.h"
#include "settings/config_file.h"
#include "settings/relay_settings.h"
#include "settings/settings_lock.h"
#include "tunnels/pair_place.h"
#include "tunnels/platform_services.h"
#include "tunnels/tunnel_manager.h"

namespace orv {
namespace {

// Exit statuses: 1 when Run cannot start or work stops early; 2 for settings, key, input and pair
// failures and for any exception out of Headless; 3 when workers outlive kWorkerExitWait; 4 when
// --remove deleted the tunnel but an error was shown; 64 for a bad command line, a tunnel number
// beyond the list, or output that could not be flushed.
constexpr int kExitOk = 0;
constexpr int kExitStartFailed = 1;
constexpr int kExitSettings = 2;
constexpr int kExitWorkersLeft = 3;
constexpr int kExitPairNotRemoved = 4;
constexpr int kExitUsage = 64;

// A tunnel key is a few dozen characters; a longer line is no key, and is not kept.
constexpr size_t kMaxKeyBytes = 4096;
// How long --add and --remove wait while another program changes the same settings file.
constexpr std::chrono::seconds kSettingsLockWait{30};

// Answers the manager's dialogs on the console. Errors go to standard error and are counted, and
// every yes/cancel question gets the single answer fixed at construction from --force-interfering.
class PrintingDialogs : public UserDialogs {
 public:
  explicit PrintingDialogs(bool answerYes) : answerYes_(answerYes) {}
  void ShowError(const std::string& text) override {
    // Remove compares this count before and after a deletion to learn whether the deletion
    // reported anything.
    ++errorsShown_;
    std::cerr << "error: " << text << std::endl;
  }
  int ErrorsShown() const { return errorsShown_; }
  bool AskYesCancel(const std::string& text) override {
    // Both the question and the answer given are printed, so the output shows why work went on or
    // stopped.
    std::cout << "question: " << text << (answerYes_ ? " -> yes" : " -> cancel") << std::endl;
    return answerYes_;
  }
  void KeepAlive() override {}

 private:
  bool answerYes_;
  int errorsShown_ = 0;
};

// Short kind names for status lines; a value outside the three kinds gives "?".
const char* KindName(TSlotType kind) {
  switch (kind) {
    case stComPort:
      return "com";
    case stTCPServer:
      return "server";
    case stTCPClient:
      return "client";
  }
  return "?";
}

// Finds the slot's 1-based position by comparing addresses with the tunnel's slots; returns 0 when
// the slot is not among them.
int SlotPosition(const TunnelPanel& tunnel, const SlotPanel& slot) {
  const auto& slots = tunnel.Slots();
  for (size_t i = 0; i < slots.size(); ++i)
    if (slots[i].get() == &slot) return static_cast<int>(i + 1);
  return 0;
}

// One line of standard input without its line break; nullopt when it is longer than `maxBytes`
// (what follows is left unread).
std::optional<std::string> ReadKeyLine(std::istream& in, size_t maxBytes) {
  std::string line;
  // Reading stops at '\n' or at end of input; the line break is consumed but never stored.
  for (int c = in.get(); c != std::char_traits<char>::eof() && c != '\n'; c = in.get()) {
    // The check comes before the push, so a line of exactly maxBytes bytes is accepted and only
    // one more byte fails it.
    if (line.size() == maxBytes) return std::nullopt;
    line.push_back(static_cast<char>(c));
  }
  while (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The settings written while --add runs, kept back until the pair is known to be there, then written
// in one go; reads go to the file itself.
class HeldBackWrites {
 public:
  // Each write is kept as a closure holding its own copies of the arguments, and WriteTo replays
  // them in the order they were made.
  void Add(std::function<void(IniFile&)> write) { writes_.push_back(std::move(write)); }
  void WriteTo(IniFile& file) const {
    for (const auto& write : writes_) write(file);
  }

 private:
  std::vector<std::function<void(IniFile&)>> writes_;
};

// Records the three writing operations into HeldBackWrites instead of passing them to the wrapped
// file; reads are not overridden and stay with IniFileOver.
class HeldBackIniFile final : public IniFileOver {
 public:
  HeldBackIniFile(std::unique_ptr<IniFile> file, HeldBackWrites& writes)
      : IniFileOver(std::move(file)), writes_(writes) {}

 protected:
  void DoWriteString(std::string_view section, std::string_view key, std::string_view value) override {
    // The string_view arguments are copied into std::string captures, so a replay later does not
    // depend on the caller's buffers.
    writes_.Add([s = std::string(section), k = std::string(key), v = std::string(value)](IniFile& file) {
      file.WriteString(s, k, v);
    });
  }
  void DoEraseSection(std::string_view section) override {
    writes_.Add([s = std::string(section)](IniFile& file) { file.EraseSection(s); });
  }
  void DoReplaceSection(std::string_view section,
                        const std::vector<std::pair<std::string, std::string>>& values) override {
    // `values` is captured whole, by copy, for the same reason.
    writes_.Add([s = std::string(section), values](IniFile& file) { file.ReplaceSection(s, values); });
  }

 private:
  HeldBackWrites& writes_;
};

// Flushes after printing so the log text appears before anything printed later.
void PrintLog() {
  const std::string text = TakePendingLogText();
  if (!text.empty()) std::cout << text << std::flush;
}

// Runs one mode over a TunnelManager wired to console services: PrintingDialogs, router_ for
// notifications, and settings opened through OpenSettings so that --config and held-back writes
// apply to every reader and writer.
class Headless {
 public:
  // dialogs_ and pairs_ are built in the initializer list before their addresses go into
  // `services`, and manager_ is built last from those services.
  explicit Headless(const HeadlessOptions& options)
      : options_(options), dialogs_(options.forceInterfering), pairs_(NewPairAccess(PlatformPairServices())) {
    if (options_.config) configFile_ = std::filesystem::path(*options_.config);
    // The factory gets a relay-settings reader that goes through OpenSettings, so --config applies
    // to it as well.
    workers_ = NewWorkerFactory([this] { return ReadRelaySettings(); });
    TunnelServices services;
    services.dialogs = &dialogs_;
    services.pairs = pairs_.get();
    services.workers = workers_.get();
    services.router = &router_;
    services.openSettings = [this](bool create) { return OpenSettings(create); };
    services.relaySettings = [this] { return ReadRelaySettings(); };
    services.stopRequested = [] { return StopWasRequested(); };
    // Notifications go to router_, which Run, Remove and Stop drain with Dispatch; the destructor
    // clears the sink again.
    SetNotificationSink(&router_);
    if (options_.log) {
      // The event log tells its "traffic monitor" when lines are pending, as it does the window's.
      TrafficMonitorHandle = router_.Register([](uint32_t message) {
        if (message == WM_LOG_PENDING) PrintLog();
      });
    }
    manager_ = std::make_unique<TunnelManager>(std::move(services));
    // Every slot status change goes to PrintStatus, which drops repeats.
    manager_->onSlotStatus = [this](const TunnelPanel& tunnel, const SlotPanel& slot) { PrintStatus(tunnel, slot); };
    // Without it a start would only say that a tunnel lacks its COM port slot.
    manager_->onKeyNotConfirmed = [this](const TunnelPanel& tunnel, const KeyCheckResult& result,
                                         const std::string& reason) {
      std::cerr << "error: tunnel " << manager_->PositionOf(tunnel) << ": its key was not confirmed: " << reason
                << (result.TimedOut ? " (the relay service did not answer in time)" : "") << std::endl;
    };
  }

  // Teardown order: the manager goes first, then workers get kWorkerExitWait to end. Only after
  // that are the log target and the notification sink cleared, so notifications sent while workers
  // end still have a sink. A last PrintLog catches the lines logged during teardown.
  ~Headless() {
    manager_.reset();
    EndAllWorkers(kWorkerExitWait);
    TrafficMonitorHandle = 0;
    SetNotificationSink(nullptr);
    if (options_.log) PrintLog();
  }

  // Starts the saved tunnels and pumps notifications until a stop is requested or the manager
  // stops working; each failure before the loop maps to its own exit status.
  int Run() {
    const TunnelManager::FirstShowOutcome outcome = manager_->FirstShow();
    // A settings error while loading takes precedence over every other outcome.
    if (outcome.Load.Error) return kExitSettings;
    if (StopWasRequested()) return Stop();  // while the saved keys were checked
    // Loaded is checked before Started, so an empty settings file is reported by its path rather
    // than as a start error.
    if (outcome.Load.Loaded == 0) {
      std::cerr << "error: no tunnels are saved in " << PathUtf8(SettingsPath()) << std::endl;
      return kExitStartFailed;
    }
    if (!outcome.Started) {
      if (manager_->LastStartError()) std::cerr << "error: " << *manager_->LastStartError() << std::endl;
      return kExitStartFailed;
    }
    PrintComPorts();
    // Each wait is bounded by 100 ms, so StopWasRequested is checked again at least that often
    // even when nothing is posted.
    while (!StopWasRequested() && manager_->Working()) {
      router_.WaitForPost(std::chrono::milliseconds(100));
      router_.Dispatch();
    }
    // The interfering-tunnel question was cancelled: work stopped as it does in the window.
    if (!StopWasRequested() && !manager_->Working()) {
      Stop();
      std::cerr << "error: work stopped: an interfering tunnel was not taken over" << std::endl;
      return kExitStartFailed;
    }
    return Stop();
  }

  // Reads one key from standard input, applies it to a new tunnel's client slot, and saves the
  // resulting settings only when the whole step succeeded. Each failure after the key is applied
  // calls RemoveNewPair, which does nothing when no pair id was recorded.
  int Add() {
    std::optional<std::string> key;
    {
      // QuietStandardInput lives only in this block, so whatever it changes about standard input
      // lasts only while the key is read.
      const QuietStandardInput quiet;
      if (quiet.IsTerminal()) std::cerr << "tunnel key: " << std::flush;
      // Nothing is read, saved or installed yet: a stop while the key is awaited ends here.
      if (!WaitForInputUnlessStopped(0)) {
        std::cerr << "error: stopped before a tunnel key was read; nothing was saved" << std::endl;
        return kExitSettings;
      }
      key = ReadKeyLine(std::cin, kMaxKeyBytes);
    }
    if (!key) {
      std::cerr << "error: the tunnel key on standard input is longer than " << kMaxKeyBytes << " bytes" << std::endl;
      return kExitSettings;
    }
    // A line of nothing but blanks counts as no key.
    if (TrimBlanks(*key).empty()) {
      std::cerr << "error: no tunnel key on standard input" << std::endl;
      return kExitSettings;
    }
    std::unique_ptr<SettingsLock> lock;
    try {
      // The lock is held until Add returns, so it covers the load, the key check and the final
      // replay of the writes.
      lock = LockSettingsFile(SettingsPath(true), kSettingsLockWait);
    } catch (const std::exception& error) {
      std::cerr << "error: " << error.what() << std::endl;
      return kExitSettings;
    }
    if (manager_->LoadTunnels(false).Error) return kExitSettings;
    // Until heldBack_ is cleared, every OpenSettings(true) hands out a HeldBackIniFile, so
    // settings written while the key is applied are only recorded.
    HeldBackWrites writes;
    heldBack_ = &writes;
    TunnelPanel& tunnel = manager_->addHub();
    try {
      SlotPanel& client = tunnel.addSlot(stTCPClient);
      client.edtTunnelKey.Type(*key);
      client.btnApplyTunnelKeyClick(true);
    } catch (const std::exception& error) {
      // heldBack_ is cleared first on this path as well, so it never points at `writes` once Add
      // has returned.
      heldBack_ = nullptr;
      std::cerr << "error: " << error.what() << std::endl;
      RemoveNewPair(tunnel.fComportPairIdHint);
      return kExitSettings;
    }
    heldBack_ = nullptr;
    // A stop while the key was applied discards the recorded writes, because `writes` is never
    // replayed.
    if (StopWasRequested()) {
      std::cerr << "error: stopped before the tunnel was added; nothing was saved" << std::endl;
      RemoveNewPair(tunnel.fComportPairIdHint);
      return kExitSettings;
    }
    const SlotPanel* comPort = nullptr;
    // When there are several COM port slots, the last one found is the one reported.
    for (const auto& slot : tunnel.Slots())
      if (slot->Kind() == stComPort) comPort = slot.get();
    // A COM port slot without a pair id means no pair was installed. The recorded writes are
    // dropped, and the pair service's reason is printed when it has one.
    if (comPort && tunnel.fComportPairIdHint < 0) {
      const std::string reason = pairs_->LastAddFailure();
      std::cerr << "error: no port pair was installed for the tunnel"
                << (reason.empty() ? std::string() : ": " + reason) << "; nothing was saved" << std::endl;
      return kExitSettings;
    }
    try {
      // Replays every recorded write, in order, into the real file; heldBack_ is null by now, so
      // OpenSettings returns the plain file.
      writes.WriteTo(*OpenSettings(true));
    } catch (const std::exception& error) {
      std::cerr << "error: " << error.what() << std::endl;
      RemoveNewPair(tunnel.fComportPairIdHint);
      return kExitSettings;
    }
    const int number = manager_->PositionOf(tunnel);
    std::cout << "tunnel " << number << " added";
    if (comPort)
      std::cout << ", com port: " << comPort->selectedComHuman << " "
                << UserSidePath({comPort->selectedComHuman, comPort->fSelectedComportName, tunnel.fComportPairIdHint});
    std::cout << std::endl;
    return kExitOk;
  }

  // Loads without starting anything and prints one line per tunnel. Tunnels are numbered from 1 in
  // the order Tunnels() holds them, which is the numbering --remove indexes with.
  int List() {
    if (manager_->LoadTunnels(false).Error) return kExitSettings;
    int number = 0;
    for (const auto& tunnel : manager_->Tunnels()) {
      ++number;
      const std::string comPort = ComPortOf(tunnel->fComportPairIdHint);
      const SlotPanel* client = tunnel->ClientSlot();
      const char* keyState = "empty";
      // An unreadable key is reported before its text is looked at; a key of blanks, or a tunnel
      // without a client slot, shows as empty.
      if (client && client->edtTunnelKey.Unreadable())
        keyState = "unreadable";
      else if (client && !TrimBlanks(client->edtTunnelKey.Text).empty())
        keyState = "set";
      std::cout << number << " com port " << comPort << " pair " << tunnel->fComportPairIdHint << " key " << keyState
                << std::endl;
    }
    return kExitOk;
  }

  // The parser already made N at least 1, so only the upper bound against the loaded tunnels is
  // checked here.
  int Remove() {
    std::unique_ptr<SettingsLock> lock;
    try {
      const std::filesystem::path settings = SettingsPath(false);
      // Without its folder there is no file, so nothing to remove and nothing to guard.
      if (!settings.empty() && std::filesystem::is_directory(settings.parent_path()))
        lock = LockSettingsFile(settings, kSettingsLockWait);
    } catch (const std::exception& error) {
      std::cerr << "error: " << error.what() << std::endl;
      return kExitSettings;
    }
    if (manager_->LoadTunnels(false).Error) return kExitSettings;
    const auto& tunnels = manager_->Tunnels();
    // With 2 tunnels saved, --remove 3 ends here with exit 64 and changes nothing.
    if (options_.removeNumber > static_cast<int>(tunnels.size())) {
      std::cerr << "error: there is no tunnel " << options_.removeNumber << std::endl;
      return kExitUsage;
    }
    // The deletion reports a pair that stayed through ShowError rather than by throwing, so the
    // error count is compared instead.
    const int errorsBefore = dialogs_.ErrorsShown();
    try {
      manager_->DeleteTunnel(*tunnels[static_cast<size_t>(options_.removeNumber - 1)]);
      router_.Dispatch();  // the tunnel's 1027: gone, then saved
    } catch (const std::exception& error) {
      std::cerr << "error: " << error.what() << std::endl;
      return kExitSettings;
    }
    std::cout << "tunnel " << options_.removeNumber << " removed" << std::endl;
    // The deletion told why the pair stayed (an error line above).
    if (dialogs_.ErrorsShown() != errorsBefore) return kExitPairNotRemoved;
    return kExitOk;
  }

 private:
  // Stops work and waits for every worker: 0 when all have ended.
  int Stop() {
    // After btnConfigClick, every worker gets up to kWorkerExitWait to end, then a final Dispatch
    // handles what was posted meanwhile.
    manager_->btnConfigClick();
    const bool ended = EndAllWorkers(kWorkerExitWait);
    router_.Dispatch();
    if (options_.log) PrintLog();
    return ended ? kExitOk : kExitWorkersLeft;
  }

  std::filesystem::path SettingsPath(bool create = false) const {
    // --config replaces the usual path. With `create` set, only the --config file's folder is
    // created here; the usual path is left to SettingsFilePath with the same flag.
    if (configFile_.empty()) return SettingsFilePath(create);
    if (create && configFile_.has_parent_path()) std::filesystem::create_directories(configFile_.parent_path());
    return configFile_;
  }

  // Only writes create the folder; while --add runs they are held back until the pair is there.
  std::unique_ptr<IniFile> OpenSettings(bool create) {
    // Only calls with `create` set are redirected. Reads open the real file, so they never see
    // values that are recorded but not yet written.
    if (heldBack_ && create) return std::make_unique<HeldBackIniFile>(OpenIniFile(SettingsPath(true)), *heldBack_);
    return OpenIniFile(SettingsPath(create));
  }

  // Takes back the pair this run installed for a tunnel that was not saved.
  void RemoveNewPair(int32_t pairId) {
    // A negative id means no pair was recorded. A failed uninstall is printed, not thrown, so the
    // caller's own error and exit status stand.
    if (pairId < 0) return;
    try {
      pairs_->UninstallPair(pairId);
      std::cerr << "the port pair " << pairId << " installed for it was removed again" << std::endl;
    } catch (const std::exception& error) {
      std::cerr << "error: " << error.what() << std::endl;
    }
  }

  RelaySettings ReadRelaySettings() {
    // Opens the settings afresh through OpenSettings(false) on each call and reads only the
    // default relay server and the initial relay key.
    const std::unique_ptr<IniFile> ini = OpenSettings(false);
    RelaySettings settings;
    settings.defaultServername = ReadDefaultRelayServer(*ini);
    settings.InitialRelayKey = ReadInitialRelayKey(*ini);
    return settings;
  }

  // The user's COM port name of pair `pairId`: "-" for none, "absent" when it is gone, "?" unknown.
  std::string ComPortOf(int32_t pairId) {
    if (pairId < 0) return "-";
    try {
      const std::optional<TC0cPair> pair = pairs_->FindPair(pairId);
      if (!pair) return "absent";
      if (pair->ComHuman.empty()) return "?";
      return pair->ComHuman;
    } catch (const std::exception&) {
      return "?";
    }
  }

  void PrintStatus(const TunnelPanel& tunnel, const SlotPanel& slot) {
    // Server slots are never printed.
    if (slot.Kind() == stTCPServer) return;
    // Keyed by the slot's FrameHandle. operator[] starts a new entry as an empty string, so a
    // slot's first status always prints unless that status is itself empty.
    std::string& last = lastStatus_[slot.FrameHandle()];
    if (last == slot.statusText) return;
    last = slot.statusText;
    std::cout << "tunnel " << manager_->PositionOf(tunnel) << " slot " << SlotPosition(tunnel, slot) << " "
              << KindName(slot.Kind()) << ": " << slot.statusText << std::endl;
  }

  // Called once, after a successful start, for each COM port slot of each tunnel.
  void PrintComPorts() {
    for (const auto& tunnel : manager_->Tunnels())
      for (const auto& slot : tunnel->Slots())
        if (slot->Kind() == stComPort)
          std::cout << "tunnel " << manager_->PositionOf(*tunnel) << " com port: " << slot->selectedComHuman << " "
                    << UserSidePath({slot->selectedComHuman, slot->fSelectedComportName, tunnel->fComportPairIdHint})
                    << std::endl;
  }

  // A reference: the HeadlessOptions passed in must outlive this object, as the one in Main does.
  const HeadlessOptions& options_;
  std::filesystem::path configFile_;
  PrintingDialogs dialogs_;
  NotificationRouter router_;
  std::unique_ptr<PairAccess> pairs_;
  std::unique_ptr<WorkerFactory> workers_;
  std::unique_ptr<TunnelManager> manager_;
  // The last status text printed for each slot frame handle.
  std::map<uint32_t, std::string> lastStatus_;
  // Non-null only inside Add while the key is applied, and it then points at a local of Add.
  HeldBackWrites* heldBack_ = nullptr;
};

int Main(int argc, char** argv) {
  // The program name is skipped; only the arguments after it are parsed.
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string error;
  const std::optional<HeadlessOptions> options = ParseHeadlessOptions(args, error);
  if (!options) {
    std::cerr << "orvalis-tunnel-headless: " << error << "\n" << kHeadlessUsage;
    return kExitUsage;
  }
  if (options->mode == HeadlessOptions::Mode::Version) {
    std::cout << "orvalis-tunnel-headless " << kProgramVersion << "\n";
    // A flush that fails, such as on a closed standard output, turns into exit 64.
    return std::cout.flush() ? 0 : kExitUsage;
  }
  if (options->mode == HeadlessOptions::Mode::Help) {
    std::cout << kHeadlessUsage;
    return std::cout.flush() ? 0 : kExitUsage;
  }
  StopRequestDescriptor();  // SIGINT and SIGTERM end every mode (the flag that every wait looks at)
#if defined(SIGPIPE)
  std::signal(SIGPIPE, SIG_IGN);  // a reader that went away (`| head -1`) makes writes fail, not the program
#endif
  LogEnabled = options->log;
  PairServices& pairServices = PlatformPairServices();
  pairServices.processMessages = [] {};  // no window: nothing to keep alive while a pair tool runs
  try {
    // A failure here only prints a warning, and the chosen mode still runs.
    RecordSetupUtilityFolder(PairToolsFolder(pairServices.files->ProgramFolder()));
  } catch (const std::exception& failure) {
    std::cerr << "warning: the pair utility's folder could not be recorded: " << failure.what() << std::endl;
  }
  try {
    // A throw from building Headless or from any mode becomes exit 2; a constructed Headless is
    // destroyed before either status is returned.
    Headless headless(*options);
    switch (options->mode) {
      case HeadlessOptions::Mode::Run:
        return headless.Run();
      case HeadlessOptions::Mode::Add:
        return headless.Add();
      case HeadlessOptions::Mode::List:
        return headless.List();
      case HeadlessOptions::Mode::Remove:
        return headless.Remove();
      case HeadlessOptions::Mode::Version:
      case HeadlessOptions::Mode::Help:
        break;
    }
  } catch (const std::exception& failure) {
    std::cerr << "error: " << failure.what() << std::endl;
    return kExitSettings;
  }
  // Reached only for Version and Help, which already returned above.
  return kExitUsage;
}

}  // namespace
}  // namespace orv

int main(int argc, char** argv) { return orv::Main(argc, argv); }
