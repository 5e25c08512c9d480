#pragma once
// The worker of a server slot: listens on a port of any local address, accepts connections and holds
// them without exchanging data until the peer or the stop closes them. One thread waits on every
// socket at once, so idle connections cost no processor time; at most kMaxHeldConnections are held
// (the oldest is closed for a newer one).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/connection.h"

namespace orv {

// The server slot's time rules; tests scale them.
struct ServerSlotTimings {
  // After a failed accept (no descriptors left, no memory) the next waits this long: no busy loop.
  uint32_t acceptRetryMs = 1000;
};

class TcpServerSlot {
 public:
  static constexpr size_t kMaxHeldConnections = 64;

  // Listens for `slot` on `port` (0: any free port). Null when the port cannot be listened on.
  static std::shared_ptr<TcpServerSlot> Listen(const PConnectionInfo& slot, uint16_t port,
                                               ServerSlotTimings timings = {});
  ~TcpServerSlot();
  TcpServerSlot(const TcpServerSlot&) = delete;
  TcpServerSlot& operator=(const TcpServerSlot&) = delete;

  // Closes the listening socket and every held connection; does not wait. Any thread.
  void Close() noexcept;
  bool WaitForEnd(std::chrono::milliseconds timeout);
  // The port actually listened on.
  uint16_t LocalPort() const { return localPort_; }
  // Connections held now.
  size_t HeldConnections() const;
  // Accepts that failed so far (each kind of failure is logged once until an accept succeeds).
  size_t FailedAccepts() const;

  struct Impl;

 private:
  explicit TcpServerSlot(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  uint16_t localPort_ = 0;
};

}  // namespace orv
