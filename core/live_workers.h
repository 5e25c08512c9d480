#pragma once
// The program's count of running workers (serial, relay session, key check, pair refresher). Workers
// are free on terminate and never joined one by one; at exit the program asks every counted worker to
// end and waits a bounded time for all of them, before the notification sink and the globals they use
// go away.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace orv {

// Held by a worker's thread body from its start to its last use of anything global (the log, the
// notification sink, the records). `terminate` asks the worker to end; it must not block, and it is
// called under the count's lock, so it must take no lock that the worker holds while it ends its entry.
class LiveWorkerEntry {
 public:
  explicit LiveWorkerEntry(std::function<void()> terminate = nullptr);
  ~LiveWorkerEntry();
  LiveWorkerEntry(const LiveWorkerEntry&) = delete;
  LiveWorkerEntry& operator=(const LiveWorkerEntry&) = delete;

 private:
  uint64_t id_;
};

// Workers whose entry is alive.
size_t LiveWorkerCount();

// Asks every counted worker to end, then waits up to `timeout` for the count to fall to zero.
// Returns true when it did.
bool EndAllWorkers(std::chrono::milliseconds timeout);

// How long the program waits for its workers at exit.
constexpr std::chrono::milliseconds kWorkerExitWait{2000};

}  // namespace orv
