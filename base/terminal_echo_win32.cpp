// Echo off on a console's standard input, on Windows.
#include <windows.h>

#include "base/terminal_echo.h"

namespace orv {

QuietStandardInput::QuietStandardInput() {
  DWORD mode = 0;
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (input == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &mode)) return;
  terminal_ = true;
  saved_[0] = mode;
  restore_ = SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
}

QuietStandardInput::~QuietStandardInput() {
  if (restore_) SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), static_cast<DWORD>(saved_[0]));
}

}  // namespace orv
