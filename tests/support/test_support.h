#pragma once
// Shared test helpers: a settable tick clock, a notification recorder, a deadline wait, hex helpers.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/notifications.h"
#include "core/tick_counter.h"

namespace orv::test {

// A tick clock the test moves by hand; installed for the fixture's lifetime.
class ManualClock {
 public:
  explicit ManualClock(uint32_t start = 0) {
    Now().store(start);
    SetTickSource(&Read);
  }
  ~ManualClock() { SetTickSource(nullptr); }
  void Set(uint32_t ticks) { Now().store(ticks); }
  void Advance(uint32_t ms) { Now().fetch_add(ms); }

 private:
  static std::atomic<uint32_t>& Now() {
    static std::atomic<uint32_t> now{0};
    return now;
  }
  static uint32_t Read() { return Now().load(); }
};

// Records every posted notification; installed for its lifetime.
class RecordingSink : public NotificationSink {
 public:
  RecordingSink() { SetNotificationSink(this); }
  ~RecordingSink() override { SetNotificationSink(nullptr); }

  void Post(uint32_t frameHandle, uint32_t message) noexcept override {
    std::lock_guard lock(mutex_);
    posts_.emplace_back(frameHandle, message);
    changed_.notify_all();
  }

  std::vector<std::pair<uint32_t, uint32_t>> Posts() const {
    std::lock_guard lock(mutex_);
    return posts_;
  }
  int Count(uint32_t frameHandle, uint32_t message) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& [h, m] : posts_) n += (h == frameHandle && m == message);
    return n;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    posts_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<uint32_t, uint32_t>> posts_;
};

// Polls `condition` until it holds or `timeout` passes; returns its last value.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a poll interval, not a synchronisation
  }
  return true;
}

inline std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Names each case of a parameterised test after its `name` field, so a failure says which row failed.
struct ByCaseName {
  template <class Info>
  std::string operator()(const Info& info) const {
    return std::string(info.param.name);
  }
};

// Names each case of a test parameterised by a tick count after its value in hexadecimal ("At80000000").
struct ByTickValue {
  template <class Info>
  std::string operator()(const Info& info) const {
    char name[16];
    std::snprintf(name, sizeof name, "At%08X", static_cast<unsigned>(info.param));
    return name;
  }
};

}  // namespace orv::test
