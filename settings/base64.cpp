/*
 * Standard Base64 with padding. Encoding packs up to three bytes into a 24-bit group and emits
 * four six-bit characters, padding a short last group with '='. Decoding reverses this through a
 * 256-entry lookup table. It refuses characters outside the alphabet, lengths that are not a
 * multiple of four, and nonzero unused bits.
 */
#include "settings/base64.h"

#include <array>
#include <cstdint>

namespace orv {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Six-bit value of each character; -1 outside the alphabet.
constexpr std::array<int8_t, 256> MakeDecodeTable() {
  // Every entry is first set to -1, so only the 64 alphabet characters map to 0..63.
  std::array<int8_t, 256> table{};
  table.fill(-1);
  for (size_t i = 0; i < kAlphabet.size(); ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr std::array<int8_t, 256> kDecode = MakeDecodeTable();

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // n is the number of bytes in this group, from 1 to 3; only the last group can be short.
    const size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
    uint32_t group = 0;
    for (size_t k = 0; k < 3; ++k) group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    // A group of n bytes gives n+1 characters and '=' for the rest. For example, the byte 0x4D
    // gives group 0x4D0000 and "TQ==".
    for (size_t k = 0; k < 4; ++k) text += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 63] : '=';
  }
  return text;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding counts only in the last group: one trailing '=' counts 1 and two count 2. An '='
    // anywhere else looks up -1 and fails.
    const size_t padding = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      const int value = k < 4 - padding ? kDecode[static_cast<unsigned char>(text[i + k])] : 0;
      if (value < 0) return std::nullopt;
      group = (group << 6) | static_cast<uint32_t>(value);
    }
    const size_t n = 3 - padding;
    // With padding p, the low 8p bits carried no byte. "TR==" leaves a bit set there and is
    // refused.
    if ((group & ((1u << (8 * padding)) - 1)) != 0) return std::nullopt;  // unused bits must be zero
    for (size_t k = 0; k < n; ++k) bytes += static_cast<char>((group >> (16 - 8 * k)) & 0xFF);
  }
  return bytes;
}

}  // namespace orv
