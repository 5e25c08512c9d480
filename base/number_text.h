#pragma once
// Numbers and bytes from decimal and hexadecimal texts. Each function takes the whole text or nothing:
// no blanks, no prefixes, no trailing characters; callers trim and bound the value themselves.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "base/byte_string.h"

namespace orv {

inline constexpr size_t kAnyDigitCount = std::numeric_limits<size_t>::max();

// Decimal digits only ('0' to '9', leading zeros allowed), at least one and at most `maxDigits`;
// nullopt for anything else or a value beyond uint64_t.
std::optional<uint64_t> ParseDigits(std::string_view text, size_t maxDigits = kAnyDigitCount);

// One optional '+' or '-', then digits as ParseDigits takes them (`maxDigits` counts no sign);
// nullopt beyond int64_t.
std::optional<int64_t> ParseSignedDecimal(std::string_view text, size_t maxDigits = kAnyDigitCount);

// Pairs of hexadecimal digits (either letter case) to one byte each; nullopt for an odd count or any
// other character.
std::optional<ByteString> ParseHexBytes(std::string_view hex);

}  // namespace orv
