#include "relay/XXTEA.h"

#include <array>
#include <stdexcept>

namespace orv::XXTEA {
namespace {

constexpr uint32_t kDelta = 0x9E3779B9u;

using Key4 = std::array<uint32_t, 4>;

Key4 KeyOf(const Words& key) {
  Key4 k{};
  for (size_t i = 0; i < k.size() && i < key.size(); ++i) k[i] = key[i];
  return k;
}

inline uint32_t Mix(uint32_t z, uint32_t y, uint32_t sum, const Key4& k, size_t p, uint32_t e) {
  return (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (k[(p & 3) ^ e] ^ z));
}

void RequireWords(const Words& words) {
  if (words.empty()) throw std::invalid_argument("XXTEA: empty word array");
}

}  // namespace

Words BytesToWords(std::string_view bytes, bool includeLength) {
  if (bytes.empty()) throw std::invalid_argument("XXTEA: empty byte array");
  const size_t count = (bytes.size() + 3) / 4;
  Words words(count + (includeLength ? 1 : 0), 0);
  for (size_t i = 0; i < bytes.size(); ++i)
    words[i >> 2] |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * (i & 3));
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
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(words[i >> 2] >> (8 * (i & 3)));
  return bytes;
}

Words EncryptWords(Words v, const Words& key) {
  RequireWords(v);
  const size_t n = v.size();
  if (n < 2) return v;
  const Key4 k = KeyOf(key);
  uint32_t z = v[n - 1], y, sum = 0;
  for (size_t rounds = 6 + 52 / n; rounds > 0; --rounds) {
    sum += kDelta;
    const uint32_t e = (sum >> 2) & 3;
    size_t p = 0;
    for (; p < n - 1; ++p) {
      y = v[p + 1];
      z = v[p] += Mix(z, y, sum, k, p, e);
    }
    y = v[0];
    z = v[n - 1] += Mix(z, y, sum, k, p, e);
  }
  return v;
}

Words DecryptWords(Words v, const Words& key) {
  RequireWords(v);
  const size_t n = v.size();
  if (n < 2) return v;
  const Key4 k = KeyOf(key);
  uint32_t y = v[0], z;
  uint32_t sum = static_cast<uint32_t>((6 + 52 / n) * kDelta);
  while (sum != 0) {
    const uint32_t e = (sum >> 2) & 3;
    size_t p = n - 1;
    for (; p > 0; --p) {
      z = v[p - 1];
      y = v[p] -= Mix(z, y, sum, k, p, e);
    }
    z = v[n - 1];
    y = v[0] -= Mix(z, y, sum, k, 0, e);
    sum -= kDelta;
  }
  return v;
}

std::string EncryptBytes(std::string_view data, std::string_view key) {
  if (data.empty()) return {};
  return WordsToBytes(EncryptWords(BytesToWords(data, true), BytesToWords(key, false)), false);
}

std::string DecryptBytes(std::string_view data, std::string_view key) {
  if (data.empty()) return {};
  return WordsToBytes(DecryptWords(BytesToWords(data, false), BytesToWords(key, false)), true);
}

}  // namespace orv::XXTEA
