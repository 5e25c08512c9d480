/*
 * Adapts the pair handler and the worker threads to the PairAccess and WorkerFactory interfaces.
 * HandlerPairs builds a fresh TC0cPortsHandler for every call and returns copies of the pairs it
 * finds or adds. ThreadWorkers starts a COM port thread, a relay session thread or a TCP server
 * slot. It stores the shared object on the slot and wraps it in a SlotWorker whose Terminate and
 * WaitForEnd forward to it.
 */
#include "tunnels/platform_services.h"

#include "serial/ComPortThread.h"
#include "session/relay_session.h"
#include "tunnels/server_slot.h"

namespace orv {
namespace {

class HandlerPairs : public PairAccess {
 public:
  explicit HandlerPairs(PairServices& services) : services_(services) {}
  std::optional<TC0cPair> FindPair(int32_t pairId) override {
    TC0cPortsHandler pairs(services_);
    // A null pair becomes nullopt; otherwise the pair is copied into the optional, so nothing
    // refers to the handler once it is gone.
    const PC0cPair pair = pairs.findPairByPairId(pairId);
    return pair ? std::optional<TC0cPair>(*pair) : std::nullopt;
  }
  std::optional<TC0cPair> AddPair() override {
    TC0cPortsHandler pairs(services_);
    const PC0cPair pair = pairs.addPair();
    // Read from the same handler right after addPair; LastAddFailure gives it back until the next
    // AddPair.
    lastAddFailure_ = pairs.installFailure();
    return pair ? std::optional<TC0cPair>(*pair) : std::nullopt;
  }
  std::string LastAddFailure() override { return lastAddFailure_; }
  void UninstallPair(int32_t pairId) override { TC0cPortsHandler::UninstallPair(services_, pairId); }

 private:
  PairServices& services_;
  std::string lastAddFailure_;
};

class ComPortWorker : public SlotWorker {
 public:
  explicit ComPortWorker(std::shared_ptr<TComPortThread> thread) : thread_(std::move(thread)) {}
  void Terminate() noexcept override { thread_->Terminate(); }
  bool WaitForEnd(std::chrono::milliseconds timeout) override { return thread_->WaitForEnd(timeout); }

 private:
  std::shared_ptr<TComPortThread> thread_;
};

class SessionWorker : public SlotWorker {
 public:
  explicit SessionWorker(std::shared_ptr<TOrvalisThread> thread) : thread_(std::move(thread)) {}
  void Terminate() noexcept override { thread_->Terminate(); }
  bool WaitForEnd(std::chrono::milliseconds timeout) override {
    // WaitFor takes its timeout as a uint32_t count of milliseconds.
    return thread_->WaitFor(static_cast<uint32_t>(timeout.count()));
  }

 private:
  std::shared_ptr<TOrvalisThread> thread_;
};

class ServerWorker : public SlotWorker {
 public:
  explicit ServerWorker(std::shared_ptr<TcpServerSlot> server) : server_(std::move(server)) {}
  // For a server slot, the stop request is Close.
  void Terminate() noexcept override { server_->Close(); }
  bool WaitForEnd(std::chrono::milliseconds timeout) override { return server_->WaitForEnd(timeout); }

 private:
  std::shared_ptr<TcpServerSlot> server_;
};

class ThreadWorkers : public WorkerFactory {
 public:
  // The settings function is called at each StartSession, so a session starts with the relay
  // settings in force at that moment.
  explicit ThreadWorkers(std::function<RelaySettings()> relaySettings) : relaySettings_(std::move(relaySettings)) {}
  std::unique_ptr<SlotWorker> StartComPort(const PConnectionInfo& slot) override {
    auto thread = TComPortThread::Create(slot);
    // The slot holds its own shared pointer to the thread, beside the worker's.
    slot->cportThread = thread;
    return std::make_unique<ComPortWorker>(std::move(thread));
  }
  std::unique_ptr<SlotWorker> StartSession(const PConnectionInfo& slot, const std::string& tunnelKey) override {
    auto thread = TOrvalisThread::Create(false, slot, tunnelKey, relaySettings_());
    slot->tcpClientThread = thread;
    return std::make_unique<SessionWorker>(std::move(thread));
  }
  std::unique_ptr<SlotWorker> StartServer(const PConnectionInfo& slot, uint16_t port) override {
    auto server = TcpServerSlot::Listen(slot, port);
    // When Listen gives null, no worker is made and slot->TCPserv keeps its value.
    if (!server) return nullptr;
    slot->TCPserv = server;
    return std::make_unique<ServerWorker>(std::move(server));
  }

 private:
  std::function<RelaySettings()> relaySettings_;
};

}  // namespace

std::unique_ptr<PairAccess> NewPairAccess(PairServices& services) { return std::make_unique<HandlerPairs>(services); }

std::unique_ptr<WorkerFactory> NewWorkerFactory(std::function<RelaySettings()> relaySettings) {
  return std::make_unique<ThreadWorkers>(std::move(relaySettings));
}

}  // namespace orv
