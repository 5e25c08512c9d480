/*
 * Parses decimal and hexadecimal text by hand, digit by digit. Overflow is checked before each
 * step rather than after. ParseSignedDecimal strips one sign, reuses ParseDigits for the
 * magnitude, and then bounds it by the range of int64_t. ParseHexBytes converts pairs of digits
 * through HexDigit, which gives -1 for any character that is not a hex digit.
 */
#include "base/number_text.h"

namespace orv {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<uint64_t> ParseDigits(std::string_view text, size_t maxDigits) {
  if (text.empty() || text.size() > maxDigits) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // value*10+digit exceeds kMax exactly when value > (kMax-digit)/10. With value
    // 1844674407370955161, digit 5 still fits and gives kMax, while digit 6 makes the bound
    // 1844674407370955160 and is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<int64_t> ParseSignedDecimal(std::string_view text, size_t maxDigits) {
  const bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '+' || negative)) text.remove_prefix(1);
  const std::optional<uint64_t> magnitude = ParseDigits(text, maxDigits);
  if (!magnitude) return std::nullopt;
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The negative bound is one larger: "-9223372036854775808" passes with magnitude 2^63, while the
  // same digits without a sign are refused.
  if (*magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  // Unsigned negation keeps the lowest value, whose magnitude int64_t cannot hold.
  return static_cast<int64_t>(negative ? 0 - *magnitude : *magnitude);
}

std::optional<ByteString> ParseHexBytes(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  ByteString bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexDigit(hex[i]);
    const int low = HexDigit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // high*16+low lies in 0 to 255, so it fits one byte; "fF" gives 15*16+15 = 255.
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

}  // namespace orv
