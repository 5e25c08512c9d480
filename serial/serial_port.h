#pragma once
// The serial port base that the port object builds on: a device opened by name with the standard line
// set-up, plain reads and writes, the driver's queues, the device-control request, and an event watcher
// thread that reports arriving characters and ring events. One implementation per platform
// (Win32 serial devices; our pseudo-terminal pairs on Linux) plus scripted ports in tests.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace orv {

// A failure of the port; the message is the system's text, ready for the log.
class SerialPortError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Called by the watcher thread. Exceptions thrown by these calls are caught and dropped by the watcher.
class SerialPortEvents {
 public:
  virtual ~SerialPortEvents() = default;
  // Characters arrived; `count` bytes are waiting in the driver.
  virtual void RxNotify(int32_t count) = 0;
  // The driver reported a ring event.
  virtual void RingNotify() = 0;
};

class SerialPort {
 public:
  virtual ~SerialPort() = default;

  // Opens the device `name` for reading and writing, not shared, and applies the base set-up: 1024-byte
  // driver queues, 9600 baud 8N1 without flow control, reads that return at once with what is waiting,
  // writes given 100 ms per byte plus 1000 ms. Throws SerialPortError.
  virtual void OpenDevice(const std::string& name) = 0;
  // Starts the event watcher; from now on `events` may be called from the watcher thread.
  virtual void StartWatcher(SerialPortEvents& events) = 0;
  // Stops and waits for the watcher, then closes the device. Safe when not open.
  virtual void Close() noexcept = 0;
  virtual bool Connected() const noexcept = 0;

  // Reads up to `count` waiting bytes; returns how many were read. Throws SerialPortError.
  virtual int32_t Read(void* buffer, int32_t count) = 0;
  // Writes `count` bytes; returns how many the device took within the time-out. Throws SerialPortError.
  virtual int32_t Write(const void* buffer, int32_t count) = 0;
  // Any thread: the write in progress and every later one stop waiting for the device and return what it
  // took so far, until the next OpenDevice. Nothing happens on a port that is not open.
  virtual void CancelWrites() noexcept = 0;
  // Bytes waiting in the driver's input queue.
  virtual int32_t InputCount() = 0;
  // Discards the driver's input and/or output queue.
  virtual void ClearBuffer(bool input, bool output) = 0;

  // The device-control request `code` on the open device. Returns false when the request fails;
  // `returned` receives the number of bytes written to `out`.
  virtual bool DeviceControl(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                             uint32_t& returned) = 0;
};

// The platform's serial port base (defined by the platform layer).
std::unique_ptr<SerialPort> PlatformSerialPort();

}  // namespace orv
