/*
 * Queues (frame handle, message) pairs under mutex_ from any thread; Dispatch pops them on the
 * user-interface thread and looks each handle up in handlers_. queuedCounters_ and wakingQueued_
 * mirror the queue's contents; Post, Forget and Dispatch keep them in step, so WaitForPost wakes
 * only for posts that are not counters.
 */
#include "tunnels/notification_router.h"

#include <vector>

namespace orv {
namespace {

bool IsTrafficCounter(uint32_t message) { return message == WM_SLOT_BYTES_READ || message == WM_SLOT_BYTES_WRITTEN; }

// Packs handle and message into one key: handle 3 with message 5 gives 3 << 32 | 5.
uint64_t CounterKey(const std::pair<uint32_t, uint32_t>& post) { return uint64_t{post.first} << 32 | post.second; }

}  // namespace

void NotificationRouter::Post(uint32_t frameHandle, uint32_t message) noexcept {
  try {
    std::lock_guard lock(mutex_);
    const std::pair<uint32_t, uint32_t> post(frameHandle, message);
    if (IsTrafficCounter(message) && queuedCounters_.count(CounterKey(post))) return;
    // The oldest post goes first, and Forget takes it out of the counter set or the waking count.
    if (queue_.size() >= kMaxQueued) {
      Forget(queue_.front());
      queue_.pop_front();
    }
    queue_.push_back(post);
    if (!IsTrafficCounter(message)) {
      ++wakingQueued_;
    } else {
      try {
        queuedCounters_.insert(CounterKey(post));
      } catch (...) {
        // Not remembered: the next post of this counter is queued again, which is only a repeat.
      }
      return;  // news for the next dispatch turn, no reason to wake one
    }
  } catch (...) {
    return;  // no memory for the post: the next one brings the record's news as well
  }
  // Only posts that are not counters get here, matching WaitForPost's predicate.
  posted_.notify_all();
}

void NotificationRouter::Forget(const std::pair<uint32_t, uint32_t>& post) {
  if (IsTrafficCounter(post.second))
    queuedCounters_.erase(CounterKey(post));
  else
    --wakingQueued_;
}

uint32_t NotificationRouter::Register(Handler handler) {
  const uint32_t handle = nextHandle_++;
  handlers_.emplace(handle, std::move(handler));
  return handle;
}

void NotificationRouter::Unregister(uint32_t frameHandle) { handlers_.erase(frameHandle); }

size_t NotificationRouter::Dispatch(bool holdDeletes) {
  size_t handled = 0;
  std::vector<std::pair<uint32_t, uint32_t>> held;
  for (;;) {
    std::pair<uint32_t, uint32_t> post;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        // Held deletes go back to the front in their first order, ahead of anything posted
        // meanwhile, and count again as waking posts.
        queue_.insert(queue_.begin(), held.begin(), held.end());
        wakingQueued_ += held.size();
        return handled;
      }
      post = queue_.front();
      queue_.pop_front();
      Forget(post);
    }
    if (holdDeletes && post.second == WM_PANEL_DELETE) {
      held.push_back(post);
      continue;
    }
    const auto found = handlers_.find(post.first);
    // A post for an unregistered handle is dropped and not counted as handled.
    if (found == handlers_.end()) continue;
    const Handler handler = found->second;  // a copy: the handler may unregister itself
    handler(post.second);
    ++handled;
  }
}

bool NotificationRouter::Pending() {
  std::lock_guard lock(mutex_);
  return !queue_.empty();
}

bool NotificationRouter::WaitForPost(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  posted_.wait_for(lock, timeout, [this] { return wakingQueued_ > 0 || interrupted_; });
  // Cleared here, so an Interrupt ends one wait and a later WaitForPost waits again.
  interrupted_ = false;
  return wakingQueued_ > 0;
}

void NotificationRouter::Interrupt() {
  {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
  }
  posted_.notify_all();
}

}  // namespace orv
