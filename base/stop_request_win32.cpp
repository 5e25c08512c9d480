#include "base/stop_request.h"

#include <atomic>
#include <csignal>
#include <mutex>

namespace orv {
namespace {

std::atomic<bool> requested{false};

extern "C" void OnStopSignal(int signal) {
  requested.store(true);
  std::signal(signal, OnStopSignal);  // the C runtime resets the handler before calling it
}

}  // namespace

int StopRequestDescriptor() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::signal(SIGINT, OnStopSignal);  // Ctrl+C in a console
    std::signal(SIGTERM, OnStopSignal);
  });
  return -1;
}

bool StopWasRequested() { return requested.load(); }

void DrainStopRequests() {}

bool WaitForInputUnlessStopped(int) { return !requested.load(); }

}  // namespace orv
