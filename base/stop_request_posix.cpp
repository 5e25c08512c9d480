#include "base/stop_request.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace orv {
namespace {

int pipeEnds[2] = {-1, -1};
std::atomic<bool> requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void OnStopSignal(int) {
  const int saved = errno;
  requested.store(true);
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = write(pipeEnds[1], &byte, 1);  // a full pipe already says it
  errno = saved;
}

}  // namespace

int StopRequestDescriptor() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) pipeEnds[0] = pipeEnds[1] = -1;
    // Without a pipe the flag still works; the handler's write then fails harmlessly.
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
  });
  return pipeEnds[0];
}

bool StopWasRequested() { return requested.load(); }

void DrainStopRequests() {
  if (pipeEnds[0] < 0) return;
  char bytes[64];
  while (read(pipeEnds[0], bytes, sizeof bytes) > 0) {
  }
}

bool WaitForInputUnlessStopped(int descriptor) {
  for (;;) {
    if (requested.load()) return false;
    // A request that comes after the look above leaves its byte in the pipe, which ends the wait.
    pollfd watched[2] = {{descriptor, POLLIN, 0}, {pipeEnds[0], POLLIN, 0}};
    const nfds_t count = pipeEnds[0] >= 0 ? 2 : 1;
    const int ready = poll(watched, count, pipeEnds[0] >= 0 ? -1 : 100);
    if (requested.load()) return false;
    if (ready < 0 && errno != EINTR) return true;
    if (ready > 0 && watched[0].revents != 0) return true;
  }
}

}  // namespace orv
