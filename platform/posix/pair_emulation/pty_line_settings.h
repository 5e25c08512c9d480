#pragma once
// The line settings of a pseudo-terminal slave as its master sees them. Linux keeps every slave at
// 8 data bits without parity, so only the baud rate and the stop bits carry information.
#include <cstdint>

namespace orv::pty {

struct LineSettings {
  uint32_t speed = 0;
  bool twoStopBits = false;
  bool operator==(const LineSettings&) const = default;
};

// False when the settings cannot be read.
bool ReadLineSettings(int fd, LineSettings& settings);

}  // namespace orv::pty
