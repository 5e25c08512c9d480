#pragma once
// The worker of a COM port slot while its tunnel works: opens the slot's port (retrying every 2 s),
// hands every data byte the application writes to the other slots of the tunnel, writes what they queued
// for the slot once 30 ms of quiet have passed (a bulk flow at once), and turns the application's port
// settings into the settings report the relay session forwards.
//
// The thread is free-on-terminate: the owner asks it to end and lets go; it shares the slot and tunnel
// records, so they live until it has ended. It sleeps on wake-ups (the slot's waker, the terminate
// request) with deadlines, so an idle slot costs no processor time.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/connection.h"
#include "serial/C0cCport.h"

namespace orv {

// Every time rule of the worker in one place; tests scale them.
struct ComPortTimings {
  uint32_t openRetryMs = 2000;  // wait after a failed open
  uint32_t quietMs = 30;        // queued data is written once more than this passed since the last queuing
  // While the port cannot be opened, what other slots queue for it is kept up to this many bytes (the
  // newest); a relay that keeps sending to a missing port must not grow memory without bound.
  size_t maxQueuedWhileClosed = 1 << 20;
};

using SerialPortFactory = std::function<std::unique_ptr<SerialPort>()>;

// "PortOpened: %s, Speed=%d, DataBits=%d, Parity=%s, StopBits=%s" from the settings of the application's side.
ByteString PortSettingsString(bool PortOpened, int32_t Speed, int32_t DataBits, int32_t Parity, int32_t StopBits);

class TComPortThread : public std::enable_shared_from_this<TComPortThread> {
 public:
  // Starts the worker of `aConnectionInfo` at once. The port base comes from `portFactory` (the
  // platform's by default).
  static std::shared_ptr<TComPortThread> Create(const PConnectionInfo& aConnectionInfo,
                                                SerialPortFactory portFactory = nullptr, ComPortTimings timing = {});
  ~TComPortThread();
  TComPortThread(const TComPortThread&) = delete;
  TComPortThread& operator=(const TComPortThread&) = delete;

  // Asks the thread to end; does not wait. Any thread.
  void Terminate() noexcept;
  bool Terminated() const noexcept;
  // Waits up to `timeout` for the thread to have done its last act (tests; program exit).
  bool WaitForEnd(std::chrono::milliseconds timeout) const;

  // The port's handlers.
  void CommunicationPropsChanged(TC0cCport* sender, bool PortOpened, int32_t Speed, int32_t DataBits, int32_t Parity,
                                 int32_t StopBits);
  void RxChar(TC0cCport* Sender, int32_t Count, const ByteString& BinaryString);

 private:
  struct WakeState;
  class Waker;

  TComPortThread(const PConnectionInfo& aConnectionInfo, SerialPortFactory portFactory, ComPortTimings timing);
  void Execute();
  void Pass();
  void SetStatus(TC0mPortStatus status);
  void DrainToPort();
  void TrimQueueWhileClosed();

  const PHubInfo hubRef;
  const PConnectionInfo connectionInfo;
  std::unique_ptr<TC0cCport> cPort;
  TC0cCport* portToCancel_ = nullptr;  // cPort once written to, for Terminate to cut a write short (wake_->mutex)
  ByteString drained_;                 // the queue taken for writing; traded back as the queue's room at the next take

  const SerialPortFactory portFactory_;
  const ComPortTimings timing_;
  const std::shared_ptr<WakeState> wake_;
};

}  // namespace orv
