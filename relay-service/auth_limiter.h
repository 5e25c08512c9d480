#pragma once
// Failed authorizations counted per address over a window: an address past the limit has its
// connections closed at once until its window ends. Memory is bounded by the number of addresses kept.
#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace orv::relayd {

class AuthLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  AuthLimiter(size_t failuresPerWindow, std::chrono::milliseconds window, size_t maxAddresses)
      : limit_(failuresPerWindow), window_(window), maxAddresses_(maxAddresses) {}

  // Whether `address` has used up its failures in the current window.
  bool Blocked(const std::string& address, Clock::time_point now);
  void Failed(const std::string& address, Clock::time_point now);
  size_t Addresses() const { return entries_.size(); }

 private:
  struct Entry {
    Clock::time_point windowStart;
    size_t failures = 0;
  };
  void Prune(Clock::time_point now);

  size_t limit_;
  std::chrono::milliseconds window_;
  size_t maxAddresses_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace orv::relayd
