/*
 * Checks utf8::Decode on the sequence at the start of a buffer. It returns that sequence's length
 * and its code point, or 0 when the sequence is invalid. For valid input, utf8::Append must
 * re-encode the code point into exactly the bytes that were decoded.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace orv {
namespace {

struct DecodeCase {
  const char* name;
  std::string bytes;
  size_t length;  // 0: not a valid sequence
  char32_t code;
};

class Utf8DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Utf8DecodeTest, Decode) {
  const DecodeCase& c = GetParam();
  char32_t code = 0;
  EXPECT_EQ(utf8::Decode(c.bytes, 0, code), c.length);
  // After a refusal only the returned 0 is checked; whatever is left in code is not part of what
  // is tested.
  if (c.length != 0) {
    EXPECT_EQ(code, c.code);
    std::string again;
    utf8::Append(again, code);
    EXPECT_EQ(again, c.bytes.substr(0, c.length));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, Utf8DecodeTest,
    ::testing::Values(DecodeCase{"Ascii", "A", 1, U'A'}, DecodeCase{"TwoBytes", "\xD0\x81", 2, U'Ё'},
                      DecodeCase{"ThreeBytes", "\xE2\x84\x96", 3, U'№'},
                      DecodeCase{"FourBytes", "\xF0\x9F\x98\x80", 4, U'\U0001F600'},
                      DecodeCase{"Overlong", "\xC0\x81", 0, 0}, DecodeCase{"Surrogate", "\xED\xA0\x80", 0, 0},
                      DecodeCase{"BeyondUnicode", "\xF4\x90\x80\x80", 0, 0}, DecodeCase{"Truncated", "\xE2\x84", 0, 0},
                      DecodeCase{"LoneContinuation", "\x80", 0, 0}, DecodeCase{"BadContinuation", "\xD0\x41", 0, 0}),
    test::ByCaseName());

}  // namespace
}  // namespace orv
