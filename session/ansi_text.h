#pragma once
// Texts that the relay service sends are single-byte text in the Windows-1251 code page (the code page
// the service's Windows clients use); the program's own texts are UTF-8.
#include <string>
#include <string_view>
#include <vector>

#include "core/connection.h"

namespace orv {

// Windows-1251 bytes to UTF-8. Every byte has a character (0x98, unassigned, becomes U+0098).
std::string AnsiToUtf8(std::string_view ansi);

// The UTF-16 code units of a UTF-8 text, as the text's characters are counted on the wire. A byte that
// does not start a valid UTF-8 sequence counts as one character with that code.
std::vector<char16_t> Utf16Units(std::string_view utf8);

// One byte per character of a UTF-8 text: the low 8 bits of each character's code.
ByteString LowBytesOfCharacters(std::string_view utf8);

}  // namespace orv
