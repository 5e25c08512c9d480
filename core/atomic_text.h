#pragma once
// A text that one thread replaces whole and others read: readers get a consistent snapshot.
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace orv {

class AtomicText {
 public:
  AtomicText() = default;
  AtomicText(const AtomicText&) = delete;
  AtomicText& operator=(const AtomicText&) = delete;

  std::string Get() const {
    std::lock_guard lock(mutex_);
    return value_ ? *value_ : std::string();
  }

  void Set(std::string text) {
    auto fresh = std::make_shared<const std::string>(std::move(text));
    std::lock_guard lock(mutex_);
    value_.swap(fresh);  // the old text is freed outside the lock
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const std::string> value_;
};

}  // namespace orv
