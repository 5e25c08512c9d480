/*
 * Test doubles for the services a tunnel manager uses, joined by TunnelFixtureParts::Services into
 * one TunnelServices whose pointers and lambdas refer back to the fixture's members, so the
 * fixture must outlive it. Each fake records what it was asked (dialog texts, pair ids, started
 * workers, checked keys) in public fields. Behaviour is set beforehand through public flags and
 * answer tables. Worker records are shared between FakeWorkers::started and the worker object, so
 * a test can still inspect and end a worker after handing it over.
 */
#pragma once
// Fakes behind TunnelServices: recorded dialogs, a table of pairs, workers that only record, a key
// check by table, and a settings file in a folder of the test's own.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "settings/ini_file.h"
#include "tunnels/tunnel_manager.h"

namespace orv::test {

class RecordingDialogs : public UserDialogs {
 public:
  void ShowError(const std::string& text) override { errors.push_back(text); }
  // Each question is recorded and answered with answerYes, which is false unless the test sets it.
  bool AskYesCancel(const std::string& text) override {
    questions.push_back(text);
    return answerYes;
  }
  // The call is counted before onKeepAlive runs, so a test can run code inside a wait.
  void KeepAlive() override {
    ++keepAlives;
    if (onKeepAlive) onKeepAlive();
  }

  std::vector<std::string> errors;
  std::vector<std::string> questions;
  bool answerYes = false;
  int keepAlives = 0;
  std::function<void()> onKeepAlive;  // what the interface does during a wait (a nested handler, say)
};

class FakePairs : public PairAccess {
 public:
  std::optional<TC0cPair> FindPair(int32_t pairId) override {
    const auto found = pairs.find(pairId);
    return found == pairs.end() ? std::nullopt : std::optional<TC0cPair>(found->second);
  }
  // The call is counted before either failure flag, so a failed install still shows in added, and
  // installFails wins over installYieldsNothing. A success takes id nextId with names "COM<id+10>"
  // and "CNCB<id>", so the first pair is id 0, COM10 and CNCB0.
  std::optional<TC0cPair> AddPair() override {
    ++added;
    if (installFails) throw std::runtime_error("the installer could not be started");
    if (installYieldsNothing) return std::nullopt;
    const int id = nextId++;
    pairs[id] = TC0cPair{"COM" + std::to_string(id + 10), "CNCB" + std::to_string(id), id};
    return pairs[id];
  }
  // uninstallFails wins over uninstallLeavesThePair, and the two throw different types. Only a
  // successful call is recorded and erases the pair.
  void UninstallPair(int32_t pairId) override {
    if (uninstallFails) throw std::runtime_error("the setup utility could not be started");
    if (uninstallLeavesThePair)
      throw EPairNotRemoved("the port pair " + std::to_string(pairId) + " was not removed: the setup utility failed");
    uninstalled.push_back(pairId);
    pairs.erase(pairId);
  }

  std::map<int, TC0cPair> pairs;
  int nextId = 0;
  int added = 0;
  bool installFails = false;
  bool installYieldsNothing = false;
  bool uninstallFails = false;
  bool uninstallLeavesThePair = false;  // the utility is missing or fails
  std::vector<int> uninstalled;
};

struct WorkerRecord {
  TSlotType kind;
  PConnectionInfo slot;
  std::string key;
  // The record's status as the worker found it when it was created.
  TOrvConnectionStatus statusAtCreation;
  bool terminated = false;
  bool ended = false;  // set by the test (or at once when the factory says so)
};

class FakeWorkers : public WorkerFactory {
 public:
  // WaitForEnd ignores its time-out and answers at once. With endOnTerminate false, the worker
  // stays running until the test sets ended.
  class Worker : public SlotWorker {
   public:
    explicit Worker(std::shared_ptr<WorkerRecord> record) : record_(std::move(record)) {}
    void Terminate() noexcept override {
      record_->terminated = true;
      if (endOnTerminate) record_->ended = true;
    }
    bool WaitForEnd(std::chrono::milliseconds) override { return record_->ended; }
    bool endOnTerminate = true;

   private:
    std::shared_ptr<WorkerRecord> record_;
  };

  std::unique_ptr<SlotWorker> StartComPort(const PConnectionInfo& slot) override { return Start(stComPort, slot, ""); }
  std::unique_ptr<SlotWorker> StartSession(const PConnectionInfo& slot, const std::string& key) override {
    return Start(stTCPClient, slot, key);
  }
  // The port is recorded even when serverFails makes the call return nullptr with no worker
  // record.
  std::unique_ptr<SlotWorker> StartServer(const PConnectionInfo& slot, uint16_t port) override {
    ports.push_back(port);
    if (serverFails) return nullptr;
    return Start(stTCPServer, slot, "");
  }

  std::vector<std::shared_ptr<WorkerRecord>> started;
  std::vector<uint16_t> ports;
  bool serverFails = false;
  bool endOnTerminate = true;

 private:
  // The factory's endOnTerminate is copied into each worker at start, so a later change affects
  // only workers started afterwards.
  std::unique_ptr<SlotWorker> Start(TSlotType kind, const PConnectionInfo& slot, const std::string& key) {
    auto record = std::make_shared<WorkerRecord>(WorkerRecord{kind, slot, key, slot->orvConnectionStatus.load()});
    started.push_back(record);
    auto worker = std::make_unique<Worker>(record);
    worker->endOnTerminate = endOnTerminate;
    return worker;
  }
};

// Key check by table: a key not in the table is refused.
struct FakeKeyCheck {
  std::map<std::string, KeyCheckResult> answers;
  std::vector<std::string> asked;

  // Every key asked is recorded, refused ones too. A key with no row gets orvDisconnected with
  // orvCloseReason_BadTunnelKey and default other fields.
  KeyCheckResult operator()(std::string_view key) {
    asked.emplace_back(key);
    const auto found = answers.find(std::string(key));
    if (found != answers.end()) return found->second;
    KeyCheckResult refused;
    refused.Status = orvDisconnected;
    refused.CloseReason = orvCloseReason_BadTunnelKey;
    return refused;
  }
  // Accept and Fail replace any earlier answer for the same key.
  void Accept(const std::string& key, int32_t interfaceId, const std::string& name = "Tunnel") {
    KeyCheckResult result;
    result.Success = true;
    result.Status = orvDisconnected;
    result.CloseReason = orvCloseReason_notYetConnected;
    result.TunnelKey = key;
    result.TunnelLocalInterfaceId = interfaceId;
    result.TunnelName = name;
    answers[key] = result;
  }
  void Fail(const std::string& key, TOrvCloseReason reason) {
    KeyCheckResult result;
    result.Status = orvDisconnected;
    result.CloseReason = reason;
    answers[key] = result;
  }
};

// A folder of the test's own, removed at the end.
class TempFolder {
 public:
  // The shared counter keeps names distinct even when two folders are made at the same clock
  // count. create_directories throws if the folder cannot be made.
  TempFolder() {
    static int counter = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("orv-tunnels-test-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
             std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A manager over the fakes, with the settings file in a folder of its own.
struct TunnelFixtureParts {
  RecordingDialogs dialogs;
  FakePairs pairs;
  FakeWorkers workers;
  FakeKeyCheck keys;
  NotificationRouter router;
  TempFolder folder;
  // This relies on folder being declared, and so constructed, before settingsFile.
  std::filesystem::path settingsFile = folder.path() / "settings.cfg";
  bool settingsWritable = true;

  TunnelServices Services() {
    TunnelServices services;
    services.dialogs = &dialogs;
    services.pairs = &pairs;
    services.workers = &workers;
    services.router = &router;
    // When settingsWritable is false, the path goes through "not-a-folder", which the fixture
    // never creates. The bool argument is ignored.
    services.openSettings = [this](bool) {
      return OpenIniFile(settingsWritable ? settingsFile : folder.path() / "not-a-folder" / "settings.cfg");
    };
    // keepAlive runs once before the table answers, so a caller waiting on the check sees at least
    // one keep-alive. The relay settings are ignored.
    services.checkKey = [this](std::string_view key, const RelaySettings&, const std::function<void()>& keepAlive) {
      if (keepAlive) keepAlive();
      return keys(key);
    };
    // incomingPort and stopRequested are read at each call, so a test may change them after
    // Services().
    services.incomingPort = [this] { return incomingPort; };
    services.stopRequested = [this] { return stopRequested; };
    services.timings.workerEndWaitMs = 50;
    services.timings.keepAliveIntervalMs = 1;
    return services;
  }
  int32_t incomingPort = 12892;
  bool stopRequested = false;
};

}  // namespace orv::test
