#pragma once
// A serial port base whose behaviour the test scripts: open failures, the driver's answers to the
// device-control request, and received data that the test hands in as the watcher would. Everything
// the port saw is recorded in a state object that the test keeps after the port itself was handed over.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/tick_counter.h"
#include "serial/c0c_requests.h"
#include "serial/serial_port.h"

namespace orv::test {

struct DeviceRequest {
  uint32_t code = 0;
  std::vector<uint8_t> in;
  uint32_t outSize = 0;
  bool hasOut = false;
};

struct PortWrite {
  std::string bytes;
  uint32_t tick = 0;
};

struct ScriptedPortState {
  // --- script (set before the port is used) ---
  int openFailures = 0;  // this many opens fail before one succeeds
  std::string openError = "The system cannot find the file specified.";
  bool answerQuery = true;
  std::vector<uint8_t> queryReply;  // default: the signature and `caps`
  uint32_t caps = 0x01000303;
  bool refuseInsert = false;
  std::string currentState;  // escapes returned by the insertion request, cut to the output size
  bool failWrites = false;
  int32_t writeTakes = -1;           // >= 0: a write hands the device at most this many bytes
  bool writeWaitsForCancel = false;  // a write the device did not take whole waits until writes are cancelled

  // --- record ---
  mutable std::mutex mutex;
  std::condition_variable changed;
  int openAttempts = 0;
  std::vector<std::string> openedNames;
  int closes = 0;
  bool open = false;
  bool watching = false;
  std::vector<DeviceRequest> requests;
  std::vector<PortWrite> writes;  // what the device took, per write
  bool writesCancelled = false;   // since the last open
  int clears = 0;
  int reads = 0;

  std::string input;  // the driver's input queue
  SerialPortEvents* events = nullptr;
  std::mutex watcherMutex;  // held while "the watcher" calls the events; Close waits for it

  template <typename T>
  T Get(T ScriptedPortState::*field) const {
    std::lock_guard lock(mutex);
    return this->*field;
  }

  // Received bytes, handed to the port object as its watcher would (from the calling thread).
  // Returns false when no watcher runs.
  bool Receive(const std::string& bytes, bool asRing = false) {
    std::lock_guard watcher(watcherMutex);
    SerialPortEvents* target;
    int32_t count;
    {
      std::lock_guard lock(mutex);
      if (!watching) return false;
      input += bytes;
      target = events;
      count = static_cast<int32_t>(input.size());
    }
    try {
      if (asRing)
        target->RingNotify();
      else
        target->RxNotify(count);
    } catch (...) {
      // the watcher drops handler exceptions
    }
    return true;
  }
};

class ScriptedPort : public SerialPort {
 public:
  explicit ScriptedPort(std::shared_ptr<ScriptedPortState> state) : s_(std::move(state)) {}
  ~ScriptedPort() override { Close(); }

  void OpenDevice(const std::string& name) override {
    std::lock_guard lock(s_->mutex);
    ++s_->openAttempts;
    s_->openedNames.push_back(name);
    s_->changed.notify_all();
    if (s_->openFailures > 0) {
      --s_->openFailures;
      throw SerialPortError(s_->openError);
    }
    s_->open = true;
    s_->writesCancelled = false;
  }
  void StartWatcher(SerialPortEvents& events) override {
    std::lock_guard lock(s_->mutex);
    s_->events = &events;
    s_->watching = true;
  }
  void Close() noexcept override {
    std::lock_guard watcher(s_->watcherMutex);
    std::lock_guard lock(s_->mutex);
    if (!s_->open) return;
    s_->open = false;
    s_->watching = false;
    s_->events = nullptr;
    ++s_->closes;
    s_->changed.notify_all();
  }
  bool Connected() const noexcept override {
    std::lock_guard lock(s_->mutex);
    return s_->open;
  }
  int32_t Read(void* buffer, int32_t count) override {
    std::lock_guard lock(s_->mutex);
    ++s_->reads;
    const size_t n = std::min(s_->input.size(), static_cast<size_t>(count));
    std::memcpy(buffer, s_->input.data(), n);
    s_->input.erase(0, n);
    return static_cast<int32_t>(n);
  }
  int32_t Write(const void* buffer, int32_t count) override {
    std::unique_lock lock(s_->mutex);
    if (s_->failWrites) throw SerialPortError("write failed");
    const int32_t taken = s_->writeTakes >= 0 ? std::min(count, s_->writeTakes) : count;
    s_->writes.push_back({std::string(static_cast<const char*>(buffer), static_cast<size_t>(taken)), GetTickMs()});
    s_->changed.notify_all();
    if (taken < count && s_->writeWaitsForCancel) s_->changed.wait(lock, [&] { return s_->writesCancelled; });
    return taken;
  }
  void CancelWrites() noexcept override {
    std::lock_guard lock(s_->mutex);
    if (!s_->open) return;
    s_->writesCancelled = true;
    s_->changed.notify_all();
  }
  int32_t InputCount() override {
    std::lock_guard lock(s_->mutex);
    return static_cast<int32_t>(s_->input.size());
  }
  void ClearBuffer(bool input, bool) override {
    std::lock_guard lock(s_->mutex);
    ++s_->clears;
    if (input) s_->input.clear();
  }
  bool DeviceControl(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                     uint32_t& returned) override {
    std::lock_guard lock(s_->mutex);
    const auto* request = static_cast<const uint8_t*>(in);
    s_->requests.push_back({code, std::vector<uint8_t>(request, request + inSize), outSize, out != nullptr});
    returned = 0;
    auto* reply = static_cast<uint8_t*>(out);
    if (inSize == 9 && request[0] == 0) {  // the capability query
      if (!s_->answerQuery) return false;
      std::vector<uint8_t> answer = s_->queryReply;
      if (answer.empty()) {
        answer.assign(c0c::kSignature.begin(), c0c::kSignature.end());
        answer.resize(8);
        c0c::PutLe32(answer.data() + 4, s_->caps);
      }
      returned = static_cast<uint32_t>(std::min<size_t>(answer.size(), outSize));
      std::memcpy(reply, answer.data(), returned);
      return true;
    }
    if (s_->refuseInsert) return false;
    returned = static_cast<uint32_t>(std::min<size_t>(s_->currentState.size(), out ? outSize : 0));
    if (returned) std::memcpy(reply, s_->currentState.data(), returned);
    return true;
  }

 private:
  std::shared_ptr<ScriptedPortState> s_;
};

}  // namespace orv::test
