/*
 * Table tests of three number parsers: ParseDigits takes plain unsigned digits, ParseSignedDecimal
 * takes one optional sign and then digits, and ParseHexBytes takes pairs of hexadecimal digits.
 * Each case carries a name that test::ByCaseName makes the test's name, an input and the expected
 * optional result, where nullopt means refused. The maxDigits cases show that the limit counts
 * every digit, leading zeros included, but not the sign.
 */
#include "base/number_text.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/test_support.h"

namespace orv {
namespace {

// maxDigits is the digit limit handed to ParseDigits; kAnyDigitCount leaves it open.
struct DigitsCase {
  const char* name;
  std::string_view text;
  size_t maxDigits;
  std::optional<uint64_t> value;
};

class ParseDigitsTest : public ::testing::TestWithParam<DigitsCase> {};

TEST_P(ParseDigitsTest, TakesDigitsOnly) {
  const DigitsCase& c = GetParam();
  EXPECT_EQ(ParseDigits(c.text, c.maxDigits), c.value) << c.text;
}

// "LeadingZeros" shows that with no limit, 24 digits are fine while the value fits.
// "BeyondTheLargest" is one past 2^64 - 1 and is refused rather than wrapped. In "TenAgainstNine",
// ten digits worth 1 exceed a limit of nine.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseDigitsTest,
    ::testing::Values(DigitsCase{"Zero", "0", kAnyDigitCount, 0}, DigitsCase{"Number", "4096", kAnyDigitCount, 4096},
                      DigitsCase{"LeadingZeros", "000000000000000000000042", kAnyDigitCount, 42},
                      DigitsCase{"Largest", "18446744073709551615", kAnyDigitCount,
                                 std::numeric_limits<uint64_t>::max()},
                      DigitsCase{"BeyondTheLargest", "18446744073709551616", kAnyDigitCount, std::nullopt},
                      DigitsCase{"Empty", "", kAnyDigitCount, std::nullopt},
                      DigitsCase{"Plus", "+1", kAnyDigitCount, std::nullopt},
                      DigitsCase{"Minus", "-1", kAnyDigitCount, std::nullopt},
                      DigitsCase{"Blank", " 1", kAnyDigitCount, std::nullopt},
                      DigitsCase{"TrailingLetters", "12ab", kAnyDigitCount, std::nullopt},
                      DigitsCase{"HexPrefix", "0x10", kAnyDigitCount, std::nullopt},
                      DigitsCase{"AtMostNine", "999999999", 9, 999999999},
                      DigitsCase{"TenAgainstNine", "0000000001", 9, std::nullopt}),
    test::ByCaseName());

struct SignedCase {
  const char* name;
  std::string_view text;
  size_t maxDigits;
  std::optional<int64_t> value;
};

class ParseSignedDecimalTest : public ::testing::TestWithParam<SignedCase> {};

TEST_P(ParseSignedDecimalTest, TakesOneSignThenDigits) {
  const SignedCase& c = GetParam();
  EXPECT_EQ(ParseSignedDecimal(c.text, c.maxDigits), c.value) << c.text;
}

// "Lowest" is accepted although its magnitude is one more than "Highest". "TenDigitsAndASign"
// passes a limit of 10 because the sign is not counted. "ElevenDigits" is refused although 80 is
// small.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseSignedDecimalTest,
    ::testing::Values(SignedCase{"Unsigned", "509", kAnyDigitCount, 509}, SignedCase{"Plus", "+7", kAnyDigitCount, 7},
                      SignedCase{"Minus", "-1", kAnyDigitCount, -1}, SignedCase{"MinusZero", "-0", kAnyDigitCount, 0},
                      SignedCase{"Lowest", "-9223372036854775808", kAnyDigitCount, std::numeric_limits<int64_t>::min()},
                      SignedCase{"Highest", "9223372036854775807", kAnyDigitCount, std::numeric_limits<int64_t>::max()},
                      SignedCase{"BeyondTheHighest", "9223372036854775808", kAnyDigitCount, std::nullopt},
                      SignedCase{"BeyondTheLowest", "-9223372036854775809", kAnyDigitCount, std::nullopt},
                      SignedCase{"SignAlone", "-", kAnyDigitCount, std::nullopt},
                      SignedCase{"TwoSigns", "+-5", kAnyDigitCount, std::nullopt},
                      SignedCase{"Empty", "", kAnyDigitCount, std::nullopt},
                      SignedCase{"Blank", "42 ", kAnyDigitCount, std::nullopt},
                      SignedCase{"TenDigitsAndASign", "-0000065535", 10, -65535},
                      SignedCase{"ElevenDigits", "00000000080", 10, std::nullopt}),
    test::ByCaseName());

struct HexCase {
  const char* name;
  std::string_view hex;
  std::optional<ByteString> bytes;
};

class ParseHexBytesTest : public ::testing::TestWithParam<HexCase> {};

// Each pair of digits gives one byte, so "00aFFf" gives three bytes.
TEST_P(ParseHexBytesTest, TakesPairsOfDigits) {
  const HexCase& c = GetParam();
  EXPECT_EQ(ParseHexBytes(c.hex), c.bytes) << c.hex;
}

// The expected ByteString is built with an explicit length because its first byte is NUL. "Empty"
// yields an empty string, not nullopt.
INSTANTIATE_TEST_SUITE_P(Cases, ParseHexBytesTest,
                         ::testing::Values(HexCase{"Empty", "", ByteString()},
                                           HexCase{"EitherCase", "00aFFf", ByteString("\x00\xAF\xFF", 3)},
                                           HexCase{"OddCount", "abc", std::nullopt},
                                           HexCase{"NotADigit", "zz", std::nullopt},
                                           HexCase{"Minus", "-1", std::nullopt}, HexCase{"Plus", "+1", std::nullopt},
                                           HexCase{"Blank", " 1", std::nullopt},
                                           HexCase{"Prefix", "0x10", std::nullopt}),
                         test::ByCaseName());

}  // namespace
}  // namespace orv
