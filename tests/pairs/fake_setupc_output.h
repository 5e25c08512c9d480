#pragma once
// What the fake setup utility prints for "install", shared with the tests that check the capture.
#include <string>
#include <utility>
#include <vector>

namespace orv::test {

// (to stderr?, text) in the order written; pieces longer than one 255-byte read, bytes that are not
// text, and line breaks of both kinds.
inline std::vector<std::pair<bool, std::string>> FakeSetupcPieces() {
  std::string first;
  for (int i = 0; i < 40; ++i) first += "out line " + std::to_string(i) + "\r\n";
  std::string second;
  for (int i = 0; i < 30; ++i) second += "err line " + std::to_string(i) + "\n";
  std::string third = "\xC0\xFF non-text bytes, and a zero: ";
  third.push_back('\0');
  third += " after it";
  return {{false, first}, {true, second}, {false, third}, {true, "the end"}};
}

inline std::string FakeSetupcOutput() {
  std::string all;
  for (const auto& piece : FakeSetupcPieces()) all += piece.second;
  return all;
}

}  // namespace orv::test
