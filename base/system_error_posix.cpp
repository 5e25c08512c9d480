// The system's error texts on POSIX systems: the C library's, read thread-safely.
#include <cerrno>
#include <cstring>

#include "base/system_error.h"

namespace orv {
namespace {

// strerror_r comes in two forms: GNU's returns the text, POSIX's fills the buffer (also for unknown codes).
[[maybe_unused]] const char* ErrorTextOf(const char* result, const char*) { return result; }
[[maybe_unused]] const char* ErrorTextOf(int, const char* buffer) { return buffer; }

}  // namespace

std::string SystemErrorText(uint32_t code) {
  char buffer[256] = {};
  const std::string text = ErrorTextOf(strerror_r(static_cast<int>(code), buffer, sizeof buffer), buffer);
  return text.empty() ? "system error " + std::to_string(code) : text;
}

void ThrowLastOSError() {
  const int error = errno;
  throw OSError(static_cast<uint32_t>(error));
}

}  // namespace orv
