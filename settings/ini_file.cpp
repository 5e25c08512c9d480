/*
 * Public IniFile methods check section names, key names and values, then forward to the Do* hooks.
 * When no file is known, reads give defaults or empty results and writes throw IniFileError.
 * Integer and bool reads go through ReadString, ValueExists goes through ReadSection, and
 * ReplaceSection merges repeated keys before one replacing write.
 */
#include "settings/ini_file.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "base/number_text.h"
#include "base/text_compare.h"

namespace orv {

namespace {

// The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
bool HoldsLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != text.npos;
}

// Names are fixed by the program, so a bad one is a fault of the caller; values come from the user.
void CheckSection(std::string_view section) {
  // A section name must have non-blank text, stay on one line and hold no ']', which would end its
  // header.
  if (TrimBlanks(section).empty() || HoldsLineBreakOrNul(section) || section.find(']') != section.npos)
    throw IniFileError("Invalid settings section name \"" + std::string(section) + "\"");
}

void CheckKey(std::string_view key) {
  const std::string_view name = TrimBlanks(key);
  // A key may not contain '=' or begin, after blanks, with ';' or '['. Those would read back as a
  // value separator, a comment or a section header.
  if (name.empty() || HoldsLineBreakOrNul(key) || key.find('=') != key.npos || name.front() == ';' ||
      name.front() == '[')
    throw IniFileError("Invalid settings key name \"" + std::string(key) + "\"");
}

void CheckValue(std::string_view value) {
  if (HoldsLineBreakOrNul(value)) throw IniFileError("A settings value cannot hold a line break");
}

}  // namespace

std::string IniFile::ReadString(std::string_view section, std::string_view key, std::string_view def) const {
  CheckSection(section);
  CheckKey(key);
  if (NoFile()) return std::string(TrimTrailingBlanks(def));  // what the profile functions give then
  return DoReadString(section, key, def);
}

int IniFile::ReadInteger(std::string_view section, std::string_view key, int def) const {
  // An optional sign and decimal digits, within the range of int.
  const std::optional<int64_t> value = ParseSignedDecimal(ReadString(section, key, ""));
  // Unparsable text gives def, and so does a number outside int: "3000000000" returns def.
  if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max()) return def;
  return static_cast<int>(*value);
}

bool IniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
  // Any nonzero integer reads as true. Text such as "true" is not a number and yields def.
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

std::vector<std::string> IniFile::ReadSection(std::string_view section) const {
  CheckSection(section);
  if (NoFile()) return {};
  return DoReadSection(section);
}

std::vector<std::pair<std::string, std::string>> IniFile::ReadSectionValues(std::string_view section) const {
  CheckSection(section);
  if (NoFile()) return {};
  return DoReadSectionValues(section);
}

bool IniFile::ValueExists(std::string_view section, std::string_view key) const {
  CheckKey(key);
  // The key is compared trimmed and case-insensitively with the section's listed keys. ReadSection
  // checks the section name, and a fileless IniFile finds nothing.
  return DoValueExists(section, TrimBlanks(key));
}

bool IniFile::DoValueExists(std::string_view section, std::string_view key) const {
  for (const std::string& present : ReadSection(section))
    if (SameTextIgnoringCase(present, key)) return true;
  return false;
}

void IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  CheckSection(section);
  CheckKey(key);
  CheckValue(value);
  // The name checks run before RequireFile, so a bad name throws even when there is no file.
  RequireFile();
  DoWriteString(section, key, value);
}

void IniFile::WriteInteger(std::string_view section, std::string_view key, int value) {
  WriteString(section, key, std::to_string(value));
}

void IniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

void IniFile::EraseSection(std::string_view section) {
  CheckSection(section);
  // Erasing without a file quietly does nothing, unlike writes.
  if (NoFile()) return;
  DoEraseSection(section);
}

void IniFile::ReplaceSection(std::string_view section, const std::vector<std::pair<std::string, std::string>>& values) {
  CheckSection(section);
  // A repeated key keeps its first place and spelling and takes its last value, as repeated writes would.
  std::vector<std::pair<std::string, std::string>> merged;
  merged.reserve(values.size());
  for (const auto& [key, value] : values) {
    CheckKey(key);
    CheckValue(value);
    const std::string_view name = TrimBlanks(key);
    const auto same = std::find_if(merged.begin(), merged.end(),
                                   [&](const auto& present) { return SameTextIgnoringCase(present.first, name); });
    // For example, (A,1), (b,2), (a,3) merge to (A,3), (b,2).
    if (same != merged.end())
      same->second = value;
    else
      merged.emplace_back(name, value);
  }
  // A list that merges to nothing erases the section, so this case succeeds even without a file.
  if (merged.empty()) {
    EraseSection(section);
    return;
  }
  RequireFile();
  DoReplaceSection(section, merged);
}

// Without a file, the snapshot is another fileless IniFile. Otherwise DoSnapshot reopens the same
// path.
std::unique_ptr<IniFile> IniFile::Snapshot() const { return NoFile() ? OpenIniFile({}) : DoSnapshot(); }

std::unique_ptr<IniFile> IniFile::DoSnapshot() const { return OpenIniFile(FileName()); }

void IniFile::RequireFile() const {
  if (NoFile()) throw IniFileError("No settings file is known: the user's application-data folder is missing");
}

}  // namespace orv
