// Echo off on a terminal's standard input, on POSIX systems: termios.
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "base/terminal_echo.h"

namespace orv {

static_assert(sizeof(termios) <= sizeof(unsigned long) * 16, "the saved settings must fit");

QuietStandardInput::QuietStandardInput() {
  termios settings{};
  if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &settings) != 0) return;
  terminal_ = true;
  std::memcpy(saved_, &settings, sizeof settings);
  settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  settings.c_lflag |= ECHONL;  // the line break still shows, so the next output starts on a new line
  restore_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &settings) == 0;
}

QuietStandardInput::~QuietStandardInput() {
  if (!restore_) return;
  termios settings{};
  std::memcpy(&settings, saved_, sizeof settings);
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &settings);
}

}  // namespace orv
