/*
 * Converts between UTF-8 and Windows wide text through the portable UTF-16 codec, and turns a
 * Windows error code into an EOSError carrying the system's message.
 */
#include "platform/win32/c0c_win32.h"

#include "pairs/text_codec.h"

namespace orv::win32 {

// wchar_t is UTF-16 on Windows, so the portable codec serves the wide functions directly.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

std::wstring WideText(std::string_view utf8) {
  const std::u16string text = Utf8ToUtf16(utf8);
  return std::wstring(text.begin(), text.end());
}

std::string Utf8Text(std::wstring_view wide) {
  return Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}

EOSError OSError(DWORD code) {
  wchar_t* buffer = nullptr;
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text, which LocalFree releases;
  // trailing line breaks and blanks are trimmed, and a code with no text, say 1234, becomes
  // "System error 1234".
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = length && buffer ? std::wstring(buffer, length) : std::wstring();
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  if (text.empty()) text = L"System error " + std::to_wstring(code);
  return EOSError(code, Utf8Text(text));
}

void ThrowLastOSError() { throw OSError(GetLastError()); }

}  // namespace orv::win32
