#pragma once
// Trimming blanks and comparing names with the letter case ignored, as the Windows profile functions,
// the firewall list, the key box and the device texts do.
#include <string>
#include <string_view>

namespace orv {

// Without trailing blanks: characters with codes up to 32 (spaces, tabs, line breaks, other controls).
inline std::string_view TrimTrailingBlanks(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  return text;
}

// Without leading and trailing blanks (codes up to 32).
inline std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  return TrimTrailingBlanks(text);
}

inline char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string LowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = LowerAscii(c);
  return lower;
}

// Equal apart from the case of ASCII letters; other bytes (UTF-8 sequences included) must match.
inline bool SameTextIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

}  // namespace orv
