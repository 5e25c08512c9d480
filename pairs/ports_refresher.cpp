#include "pairs/ports_refresher.h"

#include <atomic>
#include <exception>
#include <string>
#include <thread>

#include "core/live_workers.h"
#include "core/trafficMonU.h"

namespace orv {
namespace {
std::atomic<int> g_running{0};
}  // namespace

void TThreadPortsRefresher::Create(PairServices services, MainThreadInvoker& mainThread,
                                   TReceiveComportPairs callBack) {
  auto* refresher = new TThreadPortsRefresher(std::move(services), mainThread, std::move(callBack));
  try {
    std::thread([refresher] {
      const LiveWorkerEntry counted;  // cannot be stopped; the program's exit waits for it all the same
      refresher->Execute();
      delete refresher;  // frees itself once its work is done
    }).detach();
  } catch (...) {
    delete refresher;
    throw;
  }
}

int TThreadPortsRefresher::Running() noexcept { return g_running.load(); }

TThreadPortsRefresher::TThreadPortsRefresher(PairServices services, MainThreadInvoker& mainThread,
                                             TReceiveComportPairs callBack)
    : services_(std::move(services)), mainThread_(mainThread), fCallBack(std::move(callBack)) {
  g_running.fetch_add(1);
}

TThreadPortsRefresher::~TThreadPortsRefresher() {
  fc0cPortsHandler.reset();
  g_running.fetch_sub(1);
}

void TThreadPortsRefresher::Execute() {
  try {
    fc0cPortsHandler = std::make_unique<TC0cPortsHandler>(services_);
    mainThread_.RunAndWait([this] { doCallBack(); });
  } catch (const std::exception& error) {
    // A failed scan delivers nothing; the panels keep the inventory they have.
    WriteLog(std::string("ports refresher: ") + error.what());
  } catch (...) {
    WriteLog("ports refresher: unknown error");
  }
}

void TThreadPortsRefresher::doCallBack() {
  if (fCallBack) fCallBack(*fc0cPortsHandler);
}

}  // namespace orv
