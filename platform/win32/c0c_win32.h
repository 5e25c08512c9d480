#pragma once
// Small helpers shared by the pair tools' Windows calls: wide texts and the last system error.
#include <windows.h>

#include <string>
#include <string_view>

#include "pairs/os_error.h"

namespace orv::win32 {

std::wstring WideText(std::string_view utf8);
std::string Utf8Text(std::wstring_view wide);

// The error for `code` with the system's own text for it.
EOSError OSError(DWORD code);
[[noreturn]] void ThrowLastOSError();

}  // namespace orv::win32
