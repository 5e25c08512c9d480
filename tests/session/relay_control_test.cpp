// The layouts of the control messages that need no session: the authorization request and the
// length-prefixed texts of the service.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "session/relay_control.h"
#include "support/test_support.h"

namespace orv {
namespace {

using test::FromHex;

// The layout is traced from the expected bytes: the CRC low byte first (0x1234 gives 34 12), a
// zero byte, four zero bytes, the key's length byte and the key, two zero bytes, the version's
// length byte and the version, then a final zero. That is 12 fixed bytes plus 3 + 7, which gives
// 22.
TEST(AuthorizationRequest, LaysOutCrcKeyAndVersionByteForByte) {
  const ByteString request = BuildAuthorizationRequest(0x1234, "abc", "1.0.0.0");
  EXPECT_EQ(request, FromHex("3412"
                             "00"
                             "00000000"
                             "03"
                             "616263"
                             "0000"
                             "07"
                             "312E302E302E30"
                             "00"));
  EXPECT_EQ(request.size(), 22u);
}

// The length byte sits at offset 7 (2 CRC bytes + 1 + 4) and keeps only the low byte, so 300 is
// written as 44, while all 300 characters still follow from offset 8.
TEST(AuthorizationRequest, LongKeyCarriesItsLengthModulo256AndEveryCharacter) {
  const std::string key(300, 'k');
  const ByteString request = BuildAuthorizationRequest(0, key, "1.0.0.1");
  ASSERT_EQ(request.size(), 12u + 300 + 7);
  EXPECT_EQ(static_cast<uint8_t>(request[7]), 300 % 256);
  EXPECT_EQ(request.substr(8, 300), key);
}

TEST(AuthorizationRequest, KeyCharactersGoAsTheLowByteOfTheirCode) {
  // "Ключ": U+041A U+043B U+044E U+0447; then a byte that is no UTF-8 counts as a character of its own.
  const ByteString request = BuildAuthorizationRequest(0, "\xD0\x9A\xD0\xBB\xD1\x8E\xD1\x87\xFF", "");
  // The nine input bytes make five characters, so the length byte is 05 and the key takes six
  // bytes from offset 7. With an empty version, the tail is the two zeros, a zero length and the
  // final zero.
  EXPECT_EQ(request.substr(7, 6), FromHex("051A3B4E47FF"));
  EXPECT_EQ(request.substr(13), FromHex("0000"
                                        "00"
                                        "00"));
}

struct ShortStringCase {
  const char* name;
  const char* hex;
  size_t position;
  const char* text;  // nullptr: an error
  size_t next;
};

class ShortStringTest : public ::testing::TestWithParam<ShortStringCase> {};

// A failed read must leave the position where it was; a good read moves it past the two-byte
// length and the text.
TEST_P(ShortStringTest, ReadsLengthAndText) {
  const ShortStringCase& c = GetParam();
  const ByteString payload = FromHex(c.hex);
  size_t position = c.position;
  if (!c.text) {
    EXPECT_THROW(ReadShortString(payload, position), std::runtime_error);
    EXPECT_EQ(position, c.position);
    return;
  }
  EXPECT_EQ(ReadShortString(payload, position), c.text);
  EXPECT_EQ(position, c.next);
}

// Lengths are two bytes, high byte first, so 0003 reads 3 characters. The at_offset case starts at
// 2, past FFFF. Fewer than two length bytes, or too few text bytes, throw.
INSTANTIATE_TEST_SUITE_P(Cases, ShortStringTest,
                         ::testing::Values(ShortStringCase{"empty_text", "0000", 0, "", 2},
                                           ShortStringCase{"text", "0003414243", 0, "ABC", 5},
                                           ShortStringCase{"at_offset", "FFFF000141", 2, "A", 5},
                                           ShortStringCase{"text_cut_short", "000341", 0, nullptr, 0},
                                           ShortStringCase{"one_length_byte", "00", 0, nullptr, 0},
                                           ShortStringCase{"at_the_end", "0000", 2, nullptr, 0},
                                           ShortStringCase{"past_the_end", "0000", 7, nullptr, 0}),
                         test::ByCaseName());

}  // namespace
}  // namespace orv
