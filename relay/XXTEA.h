#pragma once
// XXTEA (Corrected Block TEA, Wheeler and Needham 1998) over 32-bit words, and the byte-level wrap
// that carries the plaintext length inside the enciphered block.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orv::XXTEA {

using Words = std::vector<uint32_t>;

// Little-endian packing, a partial last word completed with zeros; includeLength appends a word
// holding the byte count. Empty input is an error.
Words BytesToWords(std::string_view bytes, bool includeLength);

// All 4*count bytes; with includeLength the last word m gives the length: m > 4*count gives an empty
// result, m == 0 is an error, otherwise the first m bytes.
std::string WordsToBytes(const Words& words, bool includeLength);

// Encipher / decipher; a single word is returned unchanged, an empty array is an error. Only the
// first four key words are used; missing ones count as zero.
Words EncryptWords(Words words, const Words& key);
Words DecryptWords(Words words, const Words& key);

// Byte-level forms: empty data gives an empty result.
std::string EncryptBytes(std::string_view data, std::string_view key);
std::string DecryptBytes(std::string_view data, std::string_view key);

}  // namespace orv::XXTEA
