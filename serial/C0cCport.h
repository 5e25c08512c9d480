#pragma once
// The port object of a COM port slot: the tunnel's side of a virtual null-modem pair. When opened it
// asks the driver to insert status escapes into the received data; it strips them, hands the data bytes
// to OnRxChar and reports the application side's settings through OnCommunicationPropsChangedEvent.
// Both handlers run in the thread that parsed the chunk (the one calling Open, then the base's watcher)
// and must be assigned before Open.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "serial/LsrMstEscape.h"
#include "serial/serial_port.h"

namespace orv {

class TC0cCport : private SerialPortEvents {
 public:
  explicit TC0cCport(std::unique_ptr<SerialPort> base);
  ~TC0cCport() override;
  TC0cCport(const TC0cCport&) = delete;
  TC0cCport& operator=(const TC0cCport&) = delete;

  std::string Port;  // device name, set before Open
  TC0cRxCharEvent OnRxChar;
  TCommunicationPropsChangedEvent OnCommunicationPropsChangedEvent;

  // Opens the device, runs the set-up step (which may raise the settings event at once) and starts the
  // watcher. Throws SerialPortError; the port is left closed then.
  void Open();
  void Close() noexcept;
  bool Connected() const noexcept;
  // Hands `count` bytes to the device; returns how many it took.
  int32_t Write(const void* buffer, int32_t count);
  // Any thread: cuts the write in progress and later ones short, until the next Open.
  void CancelWrites() noexcept;
  void ClearBuffer(bool input, bool output);

  // The escape parser's state and the settings learnt since the last Open.
  const LsrMstEscape& escape() const { return escape_; }

 private:
  void SetupPort();
  bool QueryC0cCaps(uint32_t& caps);
  void RxNotify(int32_t count) override;
  void RingNotify() override;

  std::unique_ptr<SerialPort> base_;
  LsrMstEscape escape_;
  std::vector<uint8_t> rx_;  // what RxNotify reads from the base (watcher thread)
};

}  // namespace orv
