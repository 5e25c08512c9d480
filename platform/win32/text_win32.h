#pragma once
// UTF-8 <-> UTF-16 for the wide Windows functions, and the system's text for an error code.
#include <cstdint>
#include <string>
#include <string_view>

namespace orv::win32 {

std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);

// FormatMessage's text for a GetLastError() code, without the trailing line break.
std::string SystemErrorText(uint32_t error);

}  // namespace orv::win32
