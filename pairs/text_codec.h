#pragma once
// Conversions between the texts the system keeps (UTF-8), UTF-16 device values and file paths.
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

}  // namespace orv
