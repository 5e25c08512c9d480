/*
 * Checks the conversions between UTF-8, UTF-16 and, on Windows, wide strings. Each table case must
 * convert both ways unchanged, and malformed input on either side becomes U+FFFD instead of
 * failing. A path built from UTF-8 must give back the same UTF-8 and a file name equal to one
 * built from a u8 literal.
 */
#include "base/text_codec.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace orv {
namespace {

struct CodecCase {
  const char* name;
  std::string utf8;
  std::u16string utf16;
};

class TextCodecRoundTripTest : public ::testing::TestWithParam<CodecCase> {};

TEST_P(TextCodecRoundTripTest, ConvertsBothWays) {
  const CodecCase& c = GetParam();
  EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16);
  EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8);
#ifdef _WIN32
  EXPECT_EQ(WideToUtf8(Utf8ToWide(c.utf8)), c.utf8);
#endif
}

INSTANTIATE_TEST_SUITE_P(Cases, TextCodecRoundTripTest,
                         ::testing::Values(CodecCase{"Empty", "", u""}, CodecCase{"Ascii", "COM12", u"COM12"},
                                           CodecCase{"Cyrillic", "\xD0\x9A\xD0\xBB\xD1\x8E\xD1\x87", u"Ключ"},
                                           CodecCase{"BeyondTheBasicPlane", "\xF0\x9F\x98\x80", u"\U0001F600"}),
                         test::ByCaseName());

TEST(TextCodecTest, MalformedUtf8BecomesReplacementCharacters) {
  // Each bad byte is replaced on its own: two invalid bytes give two replacement characters, and
  // the letters around them stay.
  EXPECT_EQ(Utf8ToUtf16("a\xC0\x81z"), u"a\uFFFD\uFFFDz");
  EXPECT_EQ(Utf8ToUtf16("\xE2\x84"), u"\uFFFD\uFFFD");
}

TEST(TextCodecTest, UnpairedSurrogatesBecomeReplacementCharacters) {
  EXPECT_EQ(Utf16ToUtf8(std::u16string{u'a', char16_t(0xD800), u'b'}),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(Utf16ToUtf8(std::u16string{char16_t(0xDC00)}), "\xEF\xBF\xBD");
}

TEST(TextCodecTest, PathsKeepTheirUtf8Text) {
  const std::string text = "folder/\xD0\x9F\xD0\xB0\xD1\x80\xD1\x8B";
  EXPECT_EQ(PathUtf8(Utf8Path(text)), text);
  EXPECT_EQ(Utf8Path(text).filename(), std::filesystem::path(u8"Пары"));
}

}  // namespace
}  // namespace orv
