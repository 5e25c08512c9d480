#pragma once
// The real serial port the agent carries: its line settings, and a port opened by path in raw mode whose
// descriptor the agent's event loop waits on. One implementation per platform (termios on Linux).
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace orv {

enum class LineParity : uint8_t { None, Odd, Even };

struct LineSettings {
  uint32_t speed = 9600;  // baud
  uint8_t dataBits = 8;   // 5..8
  LineParity parity = LineParity::None;
  uint8_t stopBits = 1;  // 1 or 2

  bool operator==(const LineSettings&) const = default;
};

// "9600 8N1", "115200 7E2": the settings as a log line shows them.
std::string LineSettingsSummary(const LineSettings& settings);

// A failure of the port; the message names the path and the system's reason, ready for the log.
class LinePortError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LinePort {
 public:
  virtual ~LinePort() = default;

  // Opens `path` for reading and writing without waiting (no controlling terminal), in raw mode with the
  // receiver on, modem lines ignored and no flow control, then applies `settings`. Throws LinePortError.
  virtual void Open(const std::string& path, const LineSettings& settings) = 0;
  // Applies `settings` at once to the open port. Throws LinePortError; the port keeps its old settings.
  virtual void Apply(const LineSettings& settings) = 0;
  // The open port's descriptor for the event loop to read and write (non-blocking); -1 when closed.
  // The port keeps it: the loop lets go of it before Close.
  virtual int Descriptor() const noexcept = 0;
  // Discards what the port still has to send and closes it, so that closing never waits on the line.
  // Safe when not open.
  virtual void Close() noexcept = 0;
};

// The platform's serial port.
std::unique_ptr<LinePort> PlatformLinePort();

}  // namespace orv
