/*
 * Keeps one entry per address: the time of its first counted failure and a failure count. Blocked
 * and Failed both drop an entry once its window has passed, so the windows are fixed from the
 * first failure rather than sliding. For example, with a limit of 3 and a 60 s window, failures at
 * 0, 10 and 20 s block the address until 60 s. New addresses are admitted only below maxAddresses,
 * after expired entries are pruned.
 */
#include "relay-service/auth_limiter.h"

namespace orv::relayd {

bool AuthLimiter::Blocked(const std::string& address, Clock::time_point now) {
  const auto found = entries_.find(address);
  if (found == entries_.end()) return false;
  if (now - found->second.windowStart >= window_) {
    entries_.erase(found);
    return false;
  }
  // With a limit of 0, any address that has an entry is blocked.
  return found->second.failures >= limit_;
}

void AuthLimiter::Failed(const std::string& address, Clock::time_point now) {
  auto found = entries_.find(address);
  if (found != entries_.end() && now - found->second.windowStart >= window_) {
    entries_.erase(found);
    found = entries_.end();
  }
  if (found == entries_.end()) {
    // The whole map is scanned only when it is full.
    if (entries_.size() >= maxAddresses_) Prune(now);
    // Still full: addresses in their window fill it. The new one goes uncounted rather than growing memory.
    if (entries_.size() >= maxAddresses_) return;
    found = entries_.emplace(address, Entry{now, 0}).first;
  }
  ++found->second.failures;
}

void AuthLimiter::Prune(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& entry) { return now - entry.second.windowStart >= window_; });
}

}  // namespace orv::relayd
