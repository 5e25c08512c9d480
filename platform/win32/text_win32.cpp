/*
 * Converts text between UTF-8 and UTF-16 for the wide Windows functions, in two calls each: one
 * asks for the converted length, the other fills a string of exactly that size. Also turns system
 * error codes into the system's own message text.
 */
#include <windows.h>

#include "platform/win32/text_win32.h"

namespace orv::win32 {

std::wstring Utf8ToWide(std::string_view text) {
  // A zero-length input would make the length query fail, so it returns empty at once.
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::string WideToUtf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), size, nullptr, nullptr);
  return narrow;
}

std::string SystemErrorText(uint32_t error) {
  wchar_t* buffer = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                     error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // FormatMessageW allocates the buffer, which LocalFree releases. A code with no system text
  // gives "system error " followed by the decimal code.
  std::wstring text = length ? std::wstring(buffer, length) : L"system error " + std::to_wstring(error);
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  return WideToUtf8(text);
}

}  // namespace orv::win32
