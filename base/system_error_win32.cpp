// The system's error texts on Windows: FormatMessage in the user's language.
#include <windows.h>

#include "base/system_error.h"
#include "base/text_codec.h"

namespace orv {

// FormatMessageW allocates the text itself and stores its address through the buffer argument,
// hence the cast of &buffer; LocalFree releases it.
std::string SystemErrorText(uint32_t code) {
  wchar_t* buffer = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = length && buffer ? std::wstring(buffer, length) : std::wstring();
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  if (text.empty()) return "system error " + std::to_string(code);
  return WideToUtf8(text);
}

void ThrowLastOSError() { throw OSError(GetLastError()); }

}  // namespace orv
