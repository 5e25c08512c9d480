#pragma once
// The text of an INI file held as lines, read and changed the way the Windows profile functions
// read and change a file (see settings/ini_file.h for the rules). Lines that are not touched keep their
// exact text; the line break style and a UTF-8 byte order mark of the file are kept.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orv::posix {

// Every section of a text read once: what Read, Keys and Values of IniText give, looked up by name.
class IniIndex {
 public:
  std::optional<std::string> Read(std::string_view section, std::string_view key) const;
  bool Has(std::string_view section, std::string_view key) const;
  std::vector<std::string> Keys(std::string_view section) const;
  std::vector<std::pair<std::string, std::string>> Values(std::string_view section) const;

 private:
  friend class IniText;
  struct Section {
    std::vector<std::string> keys;
    std::vector<std::pair<std::string, std::string>> values;
    std::unordered_map<std::string, std::string> firstValues;  // by name in lower case
  };
  const Section* Find(std::string_view section) const;
  std::unordered_map<std::string, Section> sections_;  // the first section of each name, by name in lower case
};

class IniText {
 public:
  // Throws std::runtime_error for text in UTF-16 (a byte order mark of FF FE or FE FF).
  explicit IniText(std::string_view content);

  std::string Content() const;

  // The value as read: without surrounding blanks and one pair of enclosing quotes.
  std::optional<std::string> Read(std::string_view section, std::string_view key) const;
  std::vector<std::string> Keys(std::string_view section) const;
  // Each key in file order with the value Read gives for it (a repeated key: its first value).
  std::vector<std::pair<std::string, std::string>> Values(std::string_view section) const;
  // All of the above for every section, in one pass over the text.
  IniIndex Index() const;

  void Write(std::string_view section, std::string_view key, std::string_view value);
  void EraseSection(std::string_view section);
  // The section's keys become `values` (no key twice): they take the place of the first section of
  // that name (its header line and the blank lines after its last key stay), later copies go, and a
  // new section goes to the end.
  void ReplaceSection(std::string_view section, const std::vector<std::pair<std::string, std::string>>& values);

 private:
  // [header, end) of the first section named `section`; nullopt when there is none.
  std::optional<std::pair<size_t, size_t>> FindSection(std::string_view section) const;
  // The line of `key` within [begin, end); nullopt when there is none.
  std::optional<size_t> FindKey(std::pair<size_t, size_t> range, std::string_view key) const;

  std::vector<std::string> lines_;
  std::string byteOrderMark_;
  std::string lineBreak_ = "\n";
};

}  // namespace orv::posix
