/*
 * Converts text between UTF-8, UTF-16 and filesystem paths. NextUtf8 turns each malformed byte
 * into U+FFFD and skips one byte, so conversion never fails; paths pass through std::u8string.
 */
#include "base/text_codec.h"

#include <cstdint>

#include "base/utf8.h"

namespace orv {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `i` and advances past it; malformed input yields U+FFFD and one byte.
char32_t NextUtf8(std::string_view text, size_t& i) {
  char32_t code = 0;
  const size_t length = utf8::Decode(text, i, code);
  if (length == 0) {
    ++i;
    return kReplacement;
  }
  i += length;
  return code;
}

}  // namespace

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // A high and low surrogate join into one code point: D83D DE00 gives 0x10000 + (0x3D << 10)
      // + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    utf8::Append(out, c);
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const char32_t c = NextUtf8(text, i);
    // Decode yields no surrogates and nothing past U+10FFFF, so only values from 0x10000 need a
    // pair.
    if (c >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::filesystem::path Utf8Path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string PathUtf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace orv
