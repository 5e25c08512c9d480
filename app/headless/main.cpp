// orvalis-tunnel-headless: the tunnel manager without a window. It runs the very objects the window
// draws, prints the slots' status texts, and answers questions from its options.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "app/headless/headless_options.h"
#include "base/text_codec.h"
#include "base/text_compare.h"
#include "core/live_workers.h"
#include "core/notifications.h"
#include "core/trafficMonU.h"
#include "pairs/pair_services.h"
#include "settings/config_file.h"
#include "settings/relay_settings.h"
#include "tunnels/pair_place.h"
#include "tunnels/platform_services.h"
#include "tunnels/tunnel_manager.h"

namespace orv {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitStartFailed = 1;
constexpr int kExitSettings = 2;
constexpr int kExitWorkersLeft = 3;
constexpr int kExitUsage = 64;

volatile std::sig_atomic_t stopRequested = 0;

extern "C" void OnStopSignal(int) { stopRequested = 1; }

class PrintingDialogs : public UserDialogs {
 public:
  explicit PrintingDialogs(bool answerYes) : answerYes_(answerYes) {}
  void ShowError(const std::string& text) override { std::cerr << "error: " << text << std::endl; }
  bool AskYesCancel(const std::string& text) override {
    std::cout << "question: " << text << (answerYes_ ? " -> yes" : " -> cancel") << std::endl;
    return answerYes_;
  }
  void KeepAlive() override {}

 private:
  bool answerYes_;
};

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

int SlotPosition(const TunnelPanel& tunnel, const SlotPanel& slot) {
  const auto& slots = tunnel.Slots();
  for (size_t i = 0; i < slots.size(); ++i)
    if (slots[i].get() == &slot) return static_cast<int>(i + 1);
  return 0;
}

void PrintLog() {
  const std::string text = TakePendingLogText();
  if (!text.empty()) std::cout << text << std::flush;
}

class Headless {
 public:
  explicit Headless(const HeadlessOptions& options)
      : options_(options), dialogs_(options.forceInterfering), pairs_(NewPairAccess(PlatformPairServices())) {
    if (options_.config) configFile_ = std::filesystem::path(*options_.config);
    workers_ = NewWorkerFactory([this] { return ReadRelaySettings(); });
    TunnelServices services;
    services.dialogs = &dialogs_;
    services.pairs = pairs_.get();
    services.workers = workers_.get();
    services.router = &router_;
    services.openSettings = [this](bool create) { return OpenSettings(create); };
    services.relaySettings = [this] { return ReadRelaySettings(); };
    SetNotificationSink(&router_);
    if (options_.log) {
      // The event log tells its "traffic monitor" when lines are pending, as it does the window's.
      TrafficMonitorHandle = router_.Register([](uint32_t message) {
        if (message == WM_LOG_PENDING) PrintLog();
      });
    }
    manager_ = std::make_unique<TunnelManager>(std::move(services));
    manager_->onSlotStatus = [this](const TunnelPanel& tunnel, const SlotPanel& slot) { PrintStatus(tunnel, slot); };
  }

  ~Headless() {
    manager_.reset();
    EndAllWorkers(kWorkerExitWait);
    TrafficMonitorHandle = 0;
    SetNotificationSink(nullptr);
    if (options_.log) PrintLog();
  }

  int Run() {
    const TunnelManager::FirstShowOutcome outcome = manager_->FirstShow();
    if (outcome.Load.Error) return kExitSettings;
    if (outcome.Load.Loaded == 0) {
      std::cerr << "error: no tunnels are saved in " << PathUtf8(SettingsPath()) << std::endl;
      return kExitStartFailed;
    }
    if (!outcome.Started) {
      if (manager_->LastStartError()) std::cerr << "error: " << *manager_->LastStartError() << std::endl;
      return kExitStartFailed;
    }
    PrintComPorts();
    while (!stopRequested && manager_->Working()) {
      router_.WaitForPost(std::chrono::milliseconds(100));
      router_.Dispatch();
    }
    // The interfering-tunnel question was cancelled: work stopped as it does in the window.
    const bool stoppedByQuestion = !stopRequested && !manager_->Working();
    manager_->btnConfigClick();
    const bool ended = EndAllWorkers(kWorkerExitWait);
    router_.Dispatch();
    if (options_.log) PrintLog();
    if (stoppedByQuestion) {
      std::cerr << "error: work stopped: an interfering tunnel was not taken over" << std::endl;
      return kExitStartFailed;
    }
    return ended ? kExitOk : kExitWorkersLeft;
  }

  int Add() {
    if (manager_->LoadTunnels(false).Error) return kExitSettings;
    std::string key;
    std::getline(std::cin, key);
    while (!key.empty() && (key.back() == '\r' || key.back() == '\n')) key.pop_back();
    if (TrimBlanks(key).empty()) {
      std::cerr << "error: no tunnel key on standard input" << std::endl;
      return kExitSettings;
    }
    TunnelPanel& tunnel = manager_->addHub();
    try {
      SlotPanel& client = tunnel.addSlot(stTCPClient);
      client.edtTunnelKey.Type(key);
      client.btnApplyTunnelKeyClick(true);
    } catch (const std::exception& error) {
      std::cerr << "error: " << error.what() << std::endl;
      return kExitSettings;
    }
    const int number = manager_->PositionOf(tunnel);
    std::cout << "tunnel " << number << " added";
    for (const auto& slot : tunnel.Slots())
      if (slot->Kind() == stComPort)
        std::cout << ", com port: " << slot->selectedComHuman << " "
                  << UserSidePath({slot->selectedComHuman, slot->fSelectedComportName, tunnel.fComportPairIdHint});
    std::cout << std::endl;
    return kExitOk;
  }

  int List() {
    if (manager_->LoadTunnels(false).Error) return kExitSettings;
    int number = 0;
    for (const auto& tunnel : manager_->Tunnels()) {
      ++number;
      const std::string comPort = ComPortOf(tunnel->fComportPairIdHint);
      const SlotPanel* client = tunnel->ClientSlot();
      const char* keyState = "empty";
      if (client && client->edtTunnelKey.Unreadable())
        keyState = "unreadable";
      else if (client && !TrimBlanks(client->edtTunnelKey.Text).empty())
        keyState = "set";
      std::cout << number << " com port " << comPort << " pair " << tunnel->fComportPairIdHint << " key " << keyState
                << std::endl;
    }
    return kExitOk;
  }

  int Remove() {
    if (manager_->LoadTunnels(false).Error) return kExitSettings;
    const auto& tunnels = manager_->Tunnels();
    if (options_.removeNumber > static_cast<int>(tunnels.size())) {
      std::cerr << "error: there is no tunnel " << options_.removeNumber << std::endl;
      return kExitUsage;
    }
    try {
      manager_->DeleteTunnel(*tunnels[static_cast<size_t>(options_.removeNumber - 1)]);
      router_.Dispatch();  // the tunnel's 1027: gone, then saved
    } catch (const std::exception& error) {
      std::cerr << "error: " << error.what() << std::endl;
      return kExitSettings;
    }
    std::cout << "tunnel " << options_.removeNumber << " removed" << std::endl;
    return kExitOk;
  }

 private:
  std::filesystem::path SettingsPath() const { return configFile_.empty() ? SettingsFilePath(false) : configFile_; }

  std::unique_ptr<IniFile> OpenSettings(bool create) {
    if (configFile_.empty()) return OpenSettingsFile(create);
    if (create && configFile_.has_parent_path()) std::filesystem::create_directories(configFile_.parent_path());
    return OpenIniFile(configFile_);
  }

  RelaySettings ReadRelaySettings() {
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
    if (slot.Kind() == stTCPServer) return;
    std::string& last = lastStatus_[slot.FrameHandle()];
    if (last == slot.statusText) return;
    last = slot.statusText;
    std::cout << "tunnel " << manager_->PositionOf(tunnel) << " slot " << SlotPosition(tunnel, slot) << " "
              << KindName(slot.Kind()) << ": " << slot.statusText << std::endl;
  }

  void PrintComPorts() {
    for (const auto& tunnel : manager_->Tunnels())
      for (const auto& slot : tunnel->Slots())
        if (slot->Kind() == stComPort)
          std::cout << "tunnel " << manager_->PositionOf(*tunnel) << " com port: " << slot->selectedComHuman << " "
                    << UserSidePath({slot->selectedComHuman, slot->fSelectedComportName, tunnel->fComportPairIdHint})
                    << std::endl;
  }

  const HeadlessOptions& options_;
  std::filesystem::path configFile_;
  PrintingDialogs dialogs_;
  NotificationRouter router_;
  std::unique_ptr<PairAccess> pairs_;
  std::unique_ptr<WorkerFactory> workers_;
  std::unique_ptr<TunnelManager> manager_;
  std::map<uint32_t, std::string> lastStatus_;
};

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string error;
  const std::optional<HeadlessOptions> options = ParseHeadlessOptions(args, error);
  if (!options) {
    std::cerr << "orvalis-tunnel-headless: " << error << "\n" << kHeadlessUsage;
    return kExitUsage;
  }
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
  LogEnabled = options->log;
  PairServices& pairServices = PlatformPairServices();
  pairServices.processMessages = [] {};  // no window: nothing to keep alive while a pair tool runs
  try {
    RecordSetupUtilityFolder(pairServices.files->ProgramFolder());
  } catch (const std::exception& failure) {
    std::cerr << "warning: the pair utility's folder could not be recorded: " << failure.what() << std::endl;
  }
  try {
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
    }
  } catch (const std::exception& failure) {
    std::cerr << "error: " << failure.what() << std::endl;
    return kExitSettings;
  }
  return kExitUsage;
}

}  // namespace
}  // namespace orv

int main(int argc, char** argv) { return orv::Main(argc, argv); }
