// Reads the line settings of a pseudo-terminal through termios2, which carries the baud rate as a number
// (also for rates without a B constant). Kept apart: <asm/termbits.h> clashes with <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include "platform/posix/pair_emulation/pty_line_settings.h"

namespace orv::pty {

bool ReadLineSettings(int fd, LineSettings& settings) {
  struct termios2 t {};
  if (::ioctl(fd, TCGETS2, &t) != 0) return false;
  settings.speed = t.c_ospeed;
  settings.twoStopBits = (t.c_cflag & CSTOPB) != 0;
  return true;
}

}  // namespace orv::pty
