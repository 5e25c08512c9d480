#pragma once
// The serial port base on Windows: a serial device opened as "\\.\" + name, overlapped, with 1024-byte
// driver queues, 9600 8N1 without flow control, reads that return at once with what is waiting and
// writes given 100 ms per byte plus 1000 ms. A watcher thread waits for the port's events and reports
// arriving characters and ring events.
#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "serial/serial_port.h"

namespace orv {

// The line set-up of every port we open.
void FillBaseDcb(DCB& dcb);
COMMTIMEOUTS BaseCommTimeouts();
constexpr DWORD kDriverQueueSize = 1024;

// "\\.\" + name, as a wide path.
std::wstring DevicePath(const std::string& name);

// Overlapped writes on one handle that any thread may cut short: Cancel ends the write in progress and
// makes later ones end as soon as they would wait, each returning what the device took, until Attach.
class CancellableWriter {
 public:
  // The handle later writes go to, INVALID_HANDLE_VALUE before it is closed; clears a cancel.
  void Attach(HANDLE handle) noexcept;
  // Writes on the attached handle; returns the bytes the device took. Throws SerialPortError.
  int32_t Write(const void* buffer, int32_t count);
  // Any thread. Nothing happens while no handle is attached.
  void Cancel() noexcept;

 private:
  std::mutex mutex_;  // the handle against Attach, the cancel flag, the write in progress
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  bool cancelled_ = false;
  OVERLAPPED* pending_ = nullptr;
};

class Win32SerialPort : public SerialPort {
 public:
  Win32SerialPort() = default;
  ~Win32SerialPort() override;
  Win32SerialPort(const Win32SerialPort&) = delete;
  Win32SerialPort& operator=(const Win32SerialPort&) = delete;

  void OpenDevice(const std::string& name) override;
  void StartWatcher(SerialPortEvents& events) override;
  void Close() noexcept override;
  bool Connected() const noexcept override { return connected_.load(); }

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  void CancelWrites() noexcept override;
  int32_t InputCount() override;
  void ClearBuffer(bool input, bool output) override;
  bool DeviceControl(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                     uint32_t& returned) override;

 private:
  void WatchLoop(SerialPortEvents* events);

  std::atomic<bool> connected_{false};
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  HANDLE stopEvent_ = nullptr;
  std::thread watcher_;
  CancellableWriter writer_;
};

}  // namespace orv
