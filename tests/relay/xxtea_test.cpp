#include "relay/XXTEA.h"

#include <gtest/gtest.h>

#include <random>

#include "core/trafficMonU.h"
#include "support/test_support.h"

namespace orv::XXTEA {
namespace {

const std::string kKey = "Fine. And you?  ";

std::string Hex(const std::string& bytes) { return HexText(bytes); }

// Published test vector of raw XXTEA with little-endian word packing.
TEST(XxteaTest, KnownAnswer) {
  const std::string plain = std::string("How do you do?") + "\x02\x02";
  const Words cipher = EncryptWords(BytesToWords(plain, false), BytesToWords(kKey, false));
  EXPECT_EQ(Hex(WordsToBytes(cipher, false)), "78F465EB1B4985887D11842EDE853621");
  EXPECT_EQ(WordsToBytes(DecryptWords(cipher, BytesToWords(kKey, false)), false), plain);
}

// The byte-level form as the relay carries it: eleven words with the length word, a partial last word.
TEST(XxteaTest, KnownAnswerOfBytes) {
  std::string plain;
  for (int i = 0; i < 37; ++i) plain += static_cast<char>('A' + i % 26);
  plain[5] = '\0';
  plain[36] = '\xff';
  const std::string cipher = EncryptBytes(plain, kKey);
  EXPECT_EQ(Hex(cipher), "235F19029CD9E4EF9029B24B8A4750F5F519AA52F8A1733CA30F5B6F212F725909332104BA79FD0D405DFC1E");
  EXPECT_EQ(DecryptBytes(cipher, kKey), plain);
}

TEST(XxteaTest, WordPacking) {
  EXPECT_EQ(BytesToWords("\x01\x02\x03\x04\x05", false), (Words{0x04030201u, 0x05u}));
  EXPECT_EQ(BytesToWords("\x01\x02\x03\x04\x05", true), (Words{0x04030201u, 0x05u, 5u}));
  EXPECT_THROW(BytesToWords("", false), std::invalid_argument);
  EXPECT_EQ(WordsToBytes({0x04030201u, 2u}, true), "\x01\x02");
  EXPECT_EQ(WordsToBytes({0x04030201u, 9u}, true), "") << "a length beyond the block gives nothing";
  EXPECT_EQ(WordsToBytes({0x04030201u, 8u}, true), std::string("\x01\x02\x03\x04\x08\x00\x00\x00", 8))
      << "a length of the whole block gives every byte";
  EXPECT_EQ(WordsToBytes({0x04030201u, 6u}, true), std::string("\x01\x02\x03\x04\x06\x00", 6))
      << "a length may reach into the length word itself";
  EXPECT_THROW(WordsToBytes({0x04030201u, 0u}, true), std::runtime_error);
}

TEST(XxteaTest, SingleAndEmptyWordArrays) {
  EXPECT_EQ(EncryptWords({42u}, {1, 2, 3, 4}), Words{42u});
  EXPECT_EQ(DecryptWords({42u}, {1, 2, 3, 4}), Words{42u});
  EXPECT_THROW(EncryptWords({}, {1}), std::invalid_argument);
  EXPECT_THROW(DecryptWords({}, {1}), std::invalid_argument);
}

TEST(XxteaTest, EncipheredSizeCarriesTheLength) {
  for (const auto& [plain, size] : std::vector<std::pair<size_t, size_t>>{
           {1, 8}, {2, 8}, {3, 8}, {4, 8}, {5, 12}, {1013, 1020}, {1017, 1024}, {65000, 65004}}) {
    EXPECT_EQ(EncryptBytes(std::string(plain, 'a'), kKey).size(), size) << plain;
  }
  EXPECT_EQ(EncryptBytes("", kKey), "");
  EXPECT_EQ(DecryptBytes("", kKey), "");
}

TEST(XxteaTest, RoundTripForManyLengthsAndKeys) {
  std::mt19937 random(7);
  for (size_t length = 1; length < 70; ++length) {
    std::string data(length, '\0'), key(16, '\0');
    for (auto& c : data) c = static_cast<char>(random());
    for (auto& c : key) c = static_cast<char>(random());
    const std::string cipher = EncryptBytes(data, key);
    EXPECT_NE(cipher.substr(0, length), data);
    EXPECT_EQ(DecryptBytes(cipher, key), data) << length;
  }
}

TEST(XxteaTest, KeyIsPaddedAndCutToSixteenBytes) {
  const std::string data = "payload";
  EXPECT_EQ(EncryptBytes(data, "abc"), EncryptBytes(data, std::string("abc") + std::string(13, '\0')));
  EXPECT_EQ(EncryptBytes(data, kKey + "tail"), EncryptBytes(data, kKey));
}

TEST(XxteaTest, DecipherEdgeCases) {
  // Four bytes are one word: no decipherment, read as the length word.
  EXPECT_EQ(DecryptBytes(std::string("\x02\x00\x00\x00", 4), kKey), std::string("\x02\x00", 2));
  EXPECT_THROW(DecryptBytes(std::string(4, '\0'), kKey), std::runtime_error) << "a zero length is an error";
  // A wrong key almost always yields a length beyond the block: an empty result, not an error.
  const std::string cipher = EncryptBytes(std::string(40, 'z'), kKey);
  EXPECT_EQ(DecryptBytes(cipher, "another key 1234"), "");
  // Input that is no multiple of four is completed with zero bytes before deciphering: find a block
  // whose last byte is zero, cut that byte off, and the same plaintext comes back.
  for (int seed = 0;; ++seed) {
    ASSERT_LT(seed, 100000);
    const std::string plain = "block " + std::to_string(seed);
    const std::string full = EncryptBytes(plain, kKey);
    if (full.back() != '\0') continue;
    EXPECT_EQ(DecryptBytes(full.substr(0, full.size() - 1), kKey), plain);
    break;
  }
}

}  // namespace
}  // namespace orv::XXTEA
