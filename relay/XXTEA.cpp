/*
 * Enciphers and deciphers 32-bit word arrays with XXTEA, and offers byte-level forms that pad the
 * data to whole words and append its length before enciphering. One Encipher and one Decipher
 * template serve both kinds of input. Load and Store overloads read words either from a word array
 * or from little-endian bytes in a char buffer, so the byte forms work in place on their output
 * string without a separate word vector. KeyOf turns either kind of key into the four words the
 * rounds use.
 */
#include "relay/XXTEA.h"

#include <array>
#include <bit>
#include <cstring>
#include <stdexcept>

namespace orv::XXTEA {
namespace {

constexpr uint32_t kDelta = 0x9E3779B9u;
// On little-endian machines bytes and words share one layout, so loads and stores are plain
// copies.
constexpr bool kLittleEndian = std::endian::native == std::endian::little;

using Key4 = std::array<uint32_t, 4>;

constexpr uint32_t SwapBytes(uint32_t w) {
  return (w >> 24) | ((w >> 8) & 0xFF00u) | ((w << 8) & 0xFF0000u) | (w << 24);
}

// Words live either in a word array or, for the byte-level forms, in the result's own little-endian bytes.
inline uint32_t Load(const uint32_t* v, size_t i) { return v[i]; }
inline void Store(uint32_t* v, size_t i, uint32_t w) { v[i] = w; }
inline uint32_t Load(const char* v, size_t i) {
  uint32_t w;
  std::memcpy(&w, v + 4 * i, 4);
  return kLittleEndian ? w : SwapBytes(w);
}
inline void Store(char* v, size_t i, uint32_t w) {
  if constexpr (!kLittleEndian) w = SwapBytes(w);
  std::memcpy(v + 4 * i, &w, 4);
}

// Key words beyond the fourth are ignored and missing ones stay zero.
Key4 KeyOf(const Words& key) {
  Key4 k{};
  for (size_t i = 0; i < k.size() && i < key.size(); ++i) k[i] = key[i];
  return k;
}

// The first 16 bytes, completed with zeros; an empty key is refused as BytesToWords refuses it.
Key4 KeyOf(std::string_view key) {
  if (key.empty()) throw std::invalid_argument("XXTEA: empty byte array");
  char bytes[16] = {};
  // A key shorter than 16 bytes is zero-padded: a 5-byte key fills word 0 and only the low byte of
  // word 1.
  std::memcpy(bytes, key.data(), key.size() < 16 ? key.size() : 16);
  return {Load(bytes, 0), Load(bytes, 1), Load(bytes, 2), Load(bytes, 3)};
}

inline uint32_t Mix(uint32_t z, uint32_t y, uint32_t sum, uint32_t k) {
  return (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (k ^ z));
}

// The key word of step p is k[(p & 3) ^ e]: taken once per round, the steps run four at a time with
// each word loaded once (the next word's old value is carried as y).
template <typename V>
void Encipher(V v, size_t n, const Key4& key) {
  if (n < 2) return;
  uint32_t z = Load(v, n - 1), sum = 0;
  // Fewer words get more rounds: n = 2 gives 6 + 26 = 32 rounds, n = 14 gives 9.
  for (size_t rounds = 6 + 52 / n; rounds > 0; --rounds) {
    sum += kDelta;
    const uint32_t e = (sum >> 2) & 3;
    // k is the key permuted for this round, so step p uses k[p & 3].
    const Key4 k = {key[e], key[1 ^ e], key[2 ^ e], key[3 ^ e]};
    uint32_t y = Load(v, 0);
    size_t p = 0;
    const auto step = [&](size_t at, uint32_t kp) {
      const uint32_t x = y;
      y = Load(v, at + 1);
      z = x + Mix(z, y, sum, kp);
      Store(v, at, z);
    };
    // p + 4 < n keeps the unrolled steps off the last word, whose neighbour wraps to word 0; n = 5
    // runs steps 0 to 3 here and none in the tail loop.
    for (; p + 4 < n; p += 4) {
      step(p, k[0]);
      step(p + 1, k[1]);
      step(p + 2, k[2]);
      step(p + 3, k[3]);
    }
    for (; p < n - 1; ++p) step(p, k[p & 3]);
    // The last word mixes with word 0, which already holds this round's new value.
    z = y + Mix(z, Load(v, 0), sum, k[p & 3]);
    Store(v, n - 1, z);
  }
}

template <typename V>
void Decipher(V v, size_t n, const Key4& key) {
  if (n < 2) return;
  uint32_t y = Load(v, 0);
  // sum starts at the final enciphering sum, rounds times kDelta modulo 2^32, and falls by one
  // kDelta per round until it reaches zero.
  uint32_t sum = static_cast<uint32_t>((6 + 52 / n) * kDelta);
  while (sum != 0) {
    const uint32_t e = (sum >> 2) & 3;
    const Key4 k = {key[e], key[1 ^ e], key[2 ^ e], key[3 ^ e]};
    uint32_t z = Load(v, n - 1);
    size_t p = n - 1;
    const auto step = [&](size_t at, uint32_t kp) {
      const uint32_t x = z;
      z = Load(v, at - 1);
      y = x - Mix(z, y, sum, kp);
      Store(v, at, y);
    };
    // Steps down until p & 3 is 3 so the unrolled blocks line up with k[3] to k[0]; n = 5 does
    // word 4 here, then words 3 to 1 in the tail loop.
    for (; p > 0 && (p & 3) != 3; --p) step(p, k[p & 3]);
    for (; p > 4; p -= 4) {
      step(p, k[3]);
      step(p - 1, k[2]);
      step(p - 2, k[1]);
      step(p - 3, k[0]);
    }
    for (; p > 0; --p) step(p, k[p & 3]);
    // Word 0 is deciphered against the already restored last word, undoing the wrap in Encipher.
    y = z - Mix(Load(v, n - 1), y, sum, k[0]);
    Store(v, 0, y);
    sum -= kDelta;
  }
}

void RequireWords(const Words& words) {
  if (words.empty()) throw std::invalid_argument("XXTEA: empty word array");
}

}  // namespace

Words BytesToWords(std::string_view bytes, bool includeLength) {
  if (bytes.empty()) throw std::invalid_argument("XXTEA: empty byte array");
  // Rounds up: 5 bytes make 2 words, the last holding one byte and three zeros.
  const size_t count = bytes.size() / 4 + (bytes.size() % 4 != 0);
  Words words(count + (includeLength ? 1 : 0), 0);
  if constexpr (kLittleEndian) {
    std::memcpy(words.data(), bytes.data(), bytes.size());
  } else {
    for (size_t i = 0; i < bytes.size(); ++i)
      words[i >> 2] |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * (i & 3));
  }
  // The length word sits right after the data words.
  if (includeLength) words[count] = static_cast<uint32_t>(bytes.size());
  return words;
}

std::string WordsToBytes(const Words& words, bool includeLength) {
  size_t length = 4 * words.size();
  if (includeLength) {
    if (words.empty()) throw std::invalid_argument("XXTEA: empty word array");
    const uint32_t m = words.back();
    if (m > length) return {};
    if (m == 0) throw std::runtime_error("XXTEA: deciphered length is zero");
    length = m;
  }
  std::string bytes(length, '\0');
  if constexpr (kLittleEndian) {
    if (length != 0) std::memcpy(bytes.data(), words.data(), length);
  } else {
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(words[i >> 2] >> (8 * (i & 3)));
  }
  return bytes;
}

Words EncryptWords(Words v, const Words& key) {
  RequireWords(v);
  Encipher(v.data(), v.size(), KeyOf(key));
  return v;
}

Words DecryptWords(Words v, const Words& key) {
  RequireWords(v);
  Decipher(v.data(), v.size(), KeyOf(key));
  return v;
}

// Both byte-level forms build the result once and encipher its bytes in place.
std::string EncryptBytes(std::string_view data, std::string_view key) {
  if (data.empty()) return {};
  const Key4 k = KeyOf(key);
  const size_t count = (data.size() + 3) / 4;
  std::string out;
  // The output is the data padded to whole words plus one length word: 5 bytes give 8 + 4 = 12
  // bytes, enciphered as 3 words.
  out.reserve(4 * (count + 1));
  out.append(data);
  out.append(4 * count - data.size(), '\0');
  char length[4];
  Store(length, 0, static_cast<uint32_t>(data.size()));
  out.append(length, 4);
  Encipher(out.data(), count + 1, k);
  return out;
}

std::string DecryptBytes(std::string_view data, std::string_view key) {
  if (data.empty()) return {};
  const Key4 k = KeyOf(key);
  const size_t count = (data.size() + 3) / 4;
  std::string out;
  out.reserve(4 * count);
  out.append(data);
  // Input that is not a whole number of words is zero-padded before deciphering.
  out.append(4 * count - data.size(), '\0');
  Decipher(out.data(), count, k);
  // The last word holds the plaintext length; it is checked against the buffer before the padding
  // and length word are cut off.
  const uint32_t m = Load(out.data(), count - 1);
  if (m > out.size()) return {};
  if (m == 0) throw std::runtime_error("XXTEA: deciphered length is zero");
  out.resize(m);
  return out;
}

}  // namespace orv::XXTEA
