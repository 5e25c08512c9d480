#pragma once
// Conversions between the texts the system keeps (UTF-8), UTF-16 (device values, the wide Windows
// functions) and file paths.
#include <filesystem>
#include <string>
#include <string_view>

namespace orv {

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);
// UTF-8 to UTF-16; malformed sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);

// A path from UTF-8 text and back, independent of the process's narrow code page.
std::filesystem::path Utf8Path(std::string_view text);
std::string PathUtf8(const std::filesystem::path& path);

#ifdef _WIN32
// wchar_t is UTF-16 on Windows, so the wide functions take the UTF-16 forms as they are.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

inline std::wstring Utf8ToWide(std::string_view text) {
  const std::u16string wide = Utf8ToUtf16(text);
  return std::wstring(wide.begin(), wide.end());
}

inline std::string WideToUtf8(std::wstring_view text) {
  return Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}
#endif

}  // namespace orv
