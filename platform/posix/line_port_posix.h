#pragma once
// The device agent's serial port on Linux, and the kernel's line set-up it applies, on its own so a test
// can read every bit (a pseudo-terminal keeps 8 bits without parity whatever it is asked for).
#include <asm/termbits.h>

#include "device-agent/line_port.h"

namespace orv {

// Raw bytes both ways, the receiver on, modem lines ignored, no flow control, reads that wait for one
// byte, then the line's speed (its standard code, else BOTHER with the number), size, parity and stop
// bits; the input speed follows the output speed.
void SetRawLine(termios2& t, const LineSettings& settings);

}  // namespace orv
