#pragma once
// Delivers the workers' notifications to the panel objects on the user-interface thread: Post queues
// (any thread, never blocks), Dispatch runs the handlers (user-interface thread). Every panel object
// gets a frame handle of its own that is never handed out again, so a post to a destroyed panel is
// dropped and can never reach a newer one. A traffic counter's post that is already queued for the same
// panel is not queued again: the one waiting makes the panel read the counter after it grew anyway, so
// a fast flow costs one handler run per dispatch turn, not one per piece it moved.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "core/notifications.h"

namespace orv {

class NotificationRouter : public NotificationSink {
 public:
  using Handler = std::function<void(uint32_t message)>;

  // Most notifications kept waiting; older ones of a full queue are dropped (a later one supersedes
  // them, as each only says "look at the record again").
  static constexpr size_t kMaxQueued = 65536;

  void Post(uint32_t frameHandle, uint32_t message) noexcept override;

  // A new frame handle, never 0 and never reused, whose posts go to `handler`.
  uint32_t Register(Handler handler);
  // Posts still queued for `frameHandle` are dropped from now on.
  void Unregister(uint32_t frameHandle);

  // Runs the handler of every queued post, including posts queued by the handlers themselves. Returns
  // how many were handled. With `holdDeletes`, WM_PANEL_DELETE posts stay queued, in order, for a later
  // Dispatch: a window does that while a handler or a nested wait of some panel is still running.
  size_t Dispatch(bool holdDeletes = false);
  // Whether posts are queued (held deletions included).
  bool Pending();
  // Waits until a post other than a traffic counter's is queued or `timeout` passes; true when such a post
  // is queued. A counter's post only says a number grew: it waits for the next turn and wakes nobody.
  bool WaitForPost(std::chrono::milliseconds timeout);
  // Ends a WaitForPost at once (a signal, a stop request).
  void Interrupt();

 private:
  // A post leaves the queue: its counter is no longer waiting (mutex_ held).
  void Forget(const std::pair<uint32_t, uint32_t>& post);

  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::pair<uint32_t, uint32_t>> queue_;
  std::unordered_set<uint64_t> queuedCounters_;  // the traffic counter posts in queue_, by panel and message
  size_t wakingQueued_ = 0;                      // the other posts in queue_: they end a WaitForPost
  std::map<uint32_t, Handler> handlers_;         // user-interface thread only
  uint32_t nextHandle_ = 1;                      // user-interface thread only
  bool interrupted_ = false;
};

}  // namespace orv
