#pragma once
// The serial port base on Linux: opens the B side "CNCB<n>" of one of our null-modem pairs by leasing the
// pair's pseudo-terminal master from the pair keeper (pair_keeper.h), whose slave the A-side link points
// at for the user's program; and it behaves towards the port object like the Windows null-modem driver:
// it answers the capability query and the insertion request, and inserts the same status escapes into the
// data it reads:
//   - modem status when the A side is opened or closed (CTS, DSR, RI and DCD follow "A side open");
//   - baud rate and line control when the program changes them (8 data bits and no parity always:
//     Linux forces them on pseudo-terminal slaves);
//   - the escape byte in the program's data as the escape byte followed by 0.
// The A side counts as open while any program holds the slave open: the keeper, which holds the slave
// itself for the pair's whole life, tells every open and close on the lease's connection. A program
// may hold the A side before the port opens, and keeps it when the port closes.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/pair_emulation/pair_keeper_client.h"
#include "platform/posix/pair_emulation/pty_line_settings.h"
#include "serial/serial_port.h"

namespace orv {

class PtyPairPort : public SerialPort {
 public:
  // What the capability query answers: line status, modem status, baud rate, line control and the
  // current-state reply.
  static constexpr uint32_t kCapabilities = 0x01000303;

  PtyPairPort() = default;
  ~PtyPairPort() override;
  PtyPairPort(const PtyPairPort&) = delete;
  PtyPairPort& operator=(const PtyPairPort&) = delete;

  void OpenDevice(const std::string& name) override;
  void StartWatcher(SerialPortEvents& events) override;
  void Close() noexcept override;
  bool Connected() const noexcept override { return connected_.load() && !keeperLost_.load(); }

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  void CancelWrites() noexcept override;
  int32_t InputCount() override;
  void ClearBuffer(bool input, bool output) override;
  bool DeviceControl(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                     uint32_t& returned) override;

  // The pseudo-terminal slave the A-side link points at while open (tests, diagnostics).
  std::string SlavePath() const { return slavePath_; }

 private:
  void WatchLoop(SerialPortEvents* events);
  bool ReadKeeper(std::vector<ASideState>& states);
  void ReportASide(std::string& chunk, bool open);
  void FollowASide();
  void ReadMaster(std::string& chunk);
  void AppendModemStatus(std::string& chunk, bool open, bool withDeltas);
  void AppendSettingsIfChanged(std::string& chunk, bool force);
  void AppendData(std::string& chunk, const char* data, size_t n) const;
  void ReleaseDevice() noexcept;

  std::atomic<bool> connected_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> keeperLost_{false};
  int master_ = -1;
  int stopEvent_ = -1;
  // Readable once writes are cancelled; a write waits on it beside the master. Only the owner's thread
  // opens and closes it, so CancelWrites takes cancelMutex_ to use it from any thread.
  int cancelEvent_ = -1;
  std::mutex cancelMutex_;
  PairLease lease_;  // holds master_
  std::string slavePath_;
  std::thread watcher_;

  // Guards the insertion set-up, the reported state and the input queue (watcher vs. callers).
  mutable std::mutex mutex_;
  uint8_t escapeChar_ = 0;  // 0: no insertion
  uint32_t options_ = 0;
  bool aSideOpen_ = false;
  uint64_t changesSeen_ = 0;  // the keeper's count of opens and closes as last reported
  std::string keeperText_;    // the keeper's state lines not complete yet (watcher only)
  pty::LineSettings reported_{};
  // Held around each write to the master and each change of writable_, so that no write lands after
  // the watcher has seen the program let go.
  std::mutex writeMutex_;
  bool writable_ = false;
  std::string input_;  // the driver's input queue: data with escapes, read by Read
  std::string chunk_;  // what one wake-up of the watcher gathered (watcher thread only)
};

}  // namespace orv
