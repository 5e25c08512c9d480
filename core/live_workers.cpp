#include "core/live_workers.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

namespace orv {
namespace {

struct Registry {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<uint64_t, std::function<void()>> workers;
  uint64_t nextId = 1;
};

// Never destroyed: a worker may end its entry while the process is being torn down.
Registry& TheRegistry() {
  static Registry* const registry = new Registry;
  return *registry;
}

}  // namespace

LiveWorkerEntry::LiveWorkerEntry(std::function<void()> terminate) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  id_ = r.nextId++;
  r.workers.emplace(id_, std::move(terminate));
}

LiveWorkerEntry::~LiveWorkerEntry() {
  std::function<void()> terminate;  // released outside the lock: it may hold the worker's last reference
  Registry& r = TheRegistry();
  {
    std::lock_guard lock(r.mutex);
    const auto it = r.workers.find(id_);
    terminate = std::move(it->second);
    r.workers.erase(it);
  }
  r.changed.notify_all();
}

size_t LiveWorkerCount() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  return r.workers.size();
}

bool EndAllWorkers(std::chrono::milliseconds timeout) {
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mutex);
  for (auto& [id, terminate] : r.workers)
    if (terminate) terminate();
  return r.changed.wait_for(lock, timeout, [&] { return r.workers.empty(); });
}

}  // namespace orv
