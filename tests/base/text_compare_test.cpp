/*
 * Checks the byte-level text helpers. Trimming drops only bytes with codes up to 32, at both ends
 * or at the trailing end only. Lower-casing changes ASCII letters alone, and the case-insensitive
 * comparison treats only ASCII letters as equal across case.
 */
#include "base/text_compare.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace orv {
namespace {

struct TrimCase {
  const char* name;
  std::string_view text;
  std::string_view trimmed;
  std::string_view trailingTrimmed;
};

class TrimTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, DropsCodesUpTo32) {
  const TrimCase& c = GetParam();
  EXPECT_EQ(TrimBlanks(c.text), c.trimmed);
  EXPECT_EQ(TrimTrailingBlanks(c.text), c.trailingTrimmed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrimTest,
    ::testing::Values(TrimCase{"Empty", "", "", ""}, TrimCase{"OnlyBlanks", " \t\r\n", "", ""},
                      TrimCase{"Inner", "a b", "a b", "a b"}, TrimCase{"Around", "\t a b \r\n", "a b", "\t a b"},
                      TrimCase{"ControlCharacters", std::string_view("\x01x\x1f", 3), "x", "\x01x"},
                      TrimCase{"NotBeyond32", "\x7fx\xa0", "\x7fx\xa0", "\x7fx\xa0"}),
    test::ByCaseName());

TEST(TextCompareTest, LowersAsciiLettersOnly) {
  EXPECT_EQ(LowerAscii('Q'), 'q');
  EXPECT_EQ(LowerAscii('@'), '@');
  // Non-ASCII bytes pass through unchanged, so multi-byte UTF-8 letters keep their case.
  EXPECT_EQ(LowerAscii("ConnectionS[1] \xD0\x9A"), "connections[1] \xD0\x9A");
}

TEST(TextCompareTest, ComparesIgnoringTheCaseOfAsciiLetters) {
  EXPECT_TRUE(SameTextIgnoringCase("Connections", "CONNECTIONS"));
  EXPECT_TRUE(SameTextIgnoringCase("", ""));
  // A trailing blank makes the texts differ, because the comparison does not trim.
  EXPECT_FALSE(SameTextIgnoringCase("Relay", "Relay "));
  EXPECT_FALSE(SameTextIgnoringCase("\xD0\x9A", "\xD0\xBA"));  // Cyrillic letters differ in case
}

}  // namespace
}  // namespace orv
