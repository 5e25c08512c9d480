#pragma once
// A relay service for the tests: a real TCP listener on loopback whose every connection runs a script
// written in the test (hello, verdict, data, silence, close...). Built on the codec and the cipher.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "wire_helpers.h"

namespace orv::test {

using namespace std::chrono_literals;

inline const ByteString kTestInitialKey = "initial-key-0001";
inline const ByteString kTestSessionKey = "session-key-0002";
inline const ByteString kTestChallenge = "chalenge";

class ServiceConnection {
 public:
  struct Impl;
  explicit ServiceConnection(std::unique_ptr<Impl> impl);
  ~ServiceConnection();

  int Index() const;  // 0 for the first connection the service accepted

  // Hello under the initial key; everything after goes under `sessionKey`.
  void Hello(const ByteString& challenge = kTestChallenge, const ByteString& sessionKey = kTestSessionKey);
  void Send(uint8_t type, const ByteString& payload);
  // A message as Send would put it on the wire now, and bytes put on the wire as they are (false once
  // the connection is broken): for streams sent faster than they could be enciphered one by one.
  ByteString Encoded(uint8_t type, const ByteString& payload) const;
  bool SendRaw(const std::string& bytes);
  // The next message, or nothing when none came within `timeout`, the peer closed or the service stops.
  std::optional<WireMessage> Read(std::chrono::milliseconds timeout = 5s);
  // The next message if it has already arrived whole; never waits.
  std::optional<WireMessage> ReadArrived();
  // The same as Read, keep-alives from the session passed over.
  std::optional<WireMessage> ReadData(std::chrono::milliseconds timeout = 5s);
  // Hello, the authorization request (returned) and the reply `reply`.
  std::optional<WireMessage> Authorize(const ByteString& reply = ByteString("\x01\x01", 2));
  // Waits until the peer closes the connection (true) or the time is up.
  bool WaitPeerClosed(std::chrono::milliseconds timeout = 5s);
  void Close();
  bool Stopping() const;

 private:
  std::unique_ptr<Impl> impl_;
};

class ScriptedService {
 public:
  using Script = std::function<void(ServiceConnection&)>;
  explicit ScriptedService(Script script, ByteString initialKey = kTestInitialKey);
  ~ScriptedService();  // stops accepting, ends every connection and waits for the scripts
  ScriptedService(const ScriptedService&) = delete;
  ScriptedService& operator=(const ScriptedService&) = delete;

  uint16_t Port() const;
  std::string Address() const { return "127.0.0.1:" + std::to_string(Port()); }
  int Connections() const;
  // When connection `index` was accepted.
  std::chrono::steady_clock::time_point AcceptedAt(int index) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A loopback port on which nothing listens.
uint16_t UnusedPort();

// What the scripts saw, for the test to look at from its own thread.
class Journal {
 public:
  void Add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> Entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  int Count(const std::string& entry) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& e : entries_) n += e == entry;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

}  // namespace orv::test
