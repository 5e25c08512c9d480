#pragma once
// The operating system's errors: its own text for an error code, and the error an OS call raises.
// One signature on every platform; the text comes from FormatMessage on Windows and from the C library
// (strerror) elsewhere.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace orv {

// The system's text for `code` (a GetLastError() code on Windows, an errno value elsewhere), without a
// trailing line break; "system error <code>" when the system has none.
std::string SystemErrorText(uint32_t code);

// The error an operating-system call raises: the system's code and its own text for that code.
class EOSError : public std::runtime_error {
 public:
  EOSError(uint32_t code, const std::string& systemText) : std::runtime_error(systemText), code_(code) {}
  uint32_t Code() const noexcept { return code_; }

 private:
  uint32_t code_;
};

// The error for `code` with the system's text for it.
inline EOSError OSError(uint32_t code) { return EOSError(code, SystemErrorText(code)); }

// Throws OSError of the calling thread's last error: GetLastError() on Windows, errno elsewhere.
[[noreturn]] void ThrowLastOSError();

}  // namespace orv
