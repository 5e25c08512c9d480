#pragma once
// Typing a secret on standard input: echo is off while it is read from a terminal.

namespace orv {

// Turns echo off on standard input while it lives, when standard input is a terminal; restores the
// terminal's settings when destroyed. Nothing happens when standard input is not a terminal.
class QuietStandardInput {
 public:
  QuietStandardInput();
  ~QuietStandardInput();
  QuietStandardInput(const QuietStandardInput&) = delete;
  QuietStandardInput& operator=(const QuietStandardInput&) = delete;

  bool IsTerminal() const { return terminal_; }

 private:
  bool terminal_ = false;
  bool restore_ = false;
  unsigned long saved_[16] = {};  // the platform's saved terminal settings
};

}  // namespace orv
