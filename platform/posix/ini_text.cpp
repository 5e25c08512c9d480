/*
 * Holds an INI file as a vector of lines, with its byte order mark and line break kept apart, so
 * Content rebuilds every line from its own text. Lookups go through FindSection, which takes the
 * first header whose trimmed name matches ignoring case and runs to the next header line, and
 * FindKey, which scans that range for the first matching key line. Read, Keys and Values answer
 * for one section per scan, while Index walks all lines once and builds an IniIndex with the same
 * answers for the first copy of each section. Write, EraseSection and ReplaceSection edit lines_
 * in place, so an IniIndex built earlier does not show their changes.
 */
#include "platform/posix/ini_text.h"

#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <unordered_map>

#include "base/text_compare.h"

namespace orv::posix {

namespace {

// Removed before splitting so the first line never starts with it, and written back first by
// Content.
constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

// The name of a section header line ("[name]", blanks around the name ignored).
std::optional<std::string_view> SectionName(std::string_view line) {
  line = TrimBlanks(line);
  if (line.empty() || line.front() != '[') return std::nullopt;
  // The last ']' closes the name, so "[a]b]" names "a]b" and "[name] ; note" names "name"; since
  // the line starts with '[', close is at least 1 and "[]" gives an empty name.
  const size_t close = line.rfind(']');
  if (close == std::string_view::npos) return std::nullopt;
  return TrimBlanks(line.substr(1, close - 1));
}

struct KeyLine {
  std::string_view name;
  std::string_view value;
};

// A "name=value" line; comments (";"), blank lines, lines without "=" and empty names are no keys.
std::optional<KeyLine> ParseKeyLine(std::string_view line) {
  line = TrimBlanks(line);
  // A line starting with '[' but lacking ']' is neither header nor key, so it neither ends a
  // section nor counts in it.
  if (line.empty() || line.front() == ';' || line.front() == '[') return std::nullopt;
  // The first '=' splits, so "a=b=c" gives name "a" and value "b=c".
  const size_t equals = line.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  const std::string_view name = TrimBlanks(line.substr(0, equals));
  if (name.empty()) return std::nullopt;
  return KeyLine{name, TrimBlanks(line.substr(equals + 1))};
}

std::string Joined(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (const std::string_view part : parts) text += part;
  return text;
}

// The key is trimmed, but the value is written exactly as given.
std::string KeyLineText(std::string_view key, std::string_view value) { return Joined({TrimBlanks(key), "=", value}); }

std::string_view WithoutEnclosingQuotes(std::string_view value) {
  // Only a matching pair is stripped: "'x\"" and a lone quote stay as they are.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    return value.substr(1, value.size() - 2);
  return value;
}

}  // namespace

IniText::IniText(std::string_view content) {
  if (content.starts_with("\xFF\xFE") || content.starts_with("\xFE\xFF"))
    throw std::runtime_error("the file is UTF-16 text; UTF-8 is expected");
  if (content.starts_with(kUtf8Mark)) {
    byteOrderMark_ = kUtf8Mark;
    content.remove_prefix(kUtf8Mark.size());
  }
  const size_t firstBreak = content.find('\n');
  // The break style comes from the first line alone, and Content writes every line back with it.
  if (firstBreak != std::string_view::npos && firstBreak > 0 && content[firstBreak - 1] == '\r') lineBreak_ = "\r\n";
  while (!content.empty()) {
    const size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    // Each line loses its own '\r', whatever the first line used.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines_.emplace_back(line);
    // A last line without '\n' is still kept; Content then ends it with a break, so "a\nb" comes
    // back as "a\nb\n", and empty content gives no lines.
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
  }
}

std::string IniText::Content() const {
  std::string content = byteOrderMark_;
  for (const std::string& line : lines_) content.append(line).append(lineBreak_);
  return content;
}

std::optional<std::pair<size_t, size_t>> IniText::FindSection(std::string_view section) const {
  section = TrimBlanks(section);
  for (size_t header = 0; header < lines_.size(); ++header) {
    const auto name = SectionName(lines_[header]);
    if (!name || !SameTextIgnoringCase(*name, section)) continue;
    // Only a header ends the range, so blank and comment lines before the next header belong to
    // this section.
    size_t end = header + 1;
    while (end < lines_.size() && !SectionName(lines_[end])) ++end;
    return std::pair{header, end};
  }
  return std::nullopt;
}

std::optional<size_t> IniText::FindKey(std::pair<size_t, size_t> range, std::string_view key) const {
  key = TrimBlanks(key);
  // Starts after the header line, which is never a key.
  for (size_t i = range.first + 1; i < range.second; ++i) {
    const auto line = ParseKeyLine(lines_[i]);
    if (line && SameTextIgnoringCase(line->name, key)) return i;
  }
  return std::nullopt;
}

std::optional<std::string> IniText::Read(std::string_view section, std::string_view key) const {
  const auto range = FindSection(section);
  if (!range) return std::nullopt;
  const auto line = FindKey(*range, key);
  if (!line) return std::nullopt;
  // FindKey only returns lines that ParseKeyLine accepted, so the dereference has a value.
  return std::string(WithoutEnclosingQuotes(ParseKeyLine(lines_[*line])->value));
}

std::vector<std::string> IniText::Keys(std::string_view section) const {
  std::vector<std::string> keys;
  if (const auto range = FindSection(section)) {
    for (size_t i = range->first + 1; i < range->second; ++i)
      if (const auto line = ParseKeyLine(lines_[i])) keys.emplace_back(line->name);
  }
  return keys;
}

std::vector<std::pair<std::string, std::string>> IniText::Values(std::string_view section) const {
  std::vector<std::pair<std::string, std::string>> values;
  std::unordered_map<std::string, std::string> firstValues;  // by name in lower case
  if (const auto range = FindSection(section)) {
    for (size_t i = range->first + 1; i < range->second; ++i) {
      const auto line = ParseKeyLine(lines_[i]);
      if (!line) continue;
      // try_emplace keeps the first value per lower-case name: "a=1" then "A=2" gives ("a","1")
      // and ("A","1").
      const auto first = firstValues.try_emplace(LowerAscii(line->name), WithoutEnclosingQuotes(line->value)).first;
      values.emplace_back(line->name, first->second);
    }
  }
  return values;
}

IniIndex IniText::Index() const {
  IniIndex index;
  IniIndex::Section* current = nullptr;  // null before the first section and in later copies of one
  for (const std::string& text : lines_) {
    if (const auto name = SectionName(text)) {
      const auto [entry, isNew] = index.sections_.try_emplace(LowerAscii(*name));
      // A later copy of a name sets current to null, so its keys are skipped just as FindSection
      // ignores them; keys before any header are skipped too.
      current = isNew ? &entry->second : nullptr;
      continue;
    }
    const auto line = ParseKeyLine(text);
    if (!current || !line) continue;
    current->keys.emplace_back(line->name);
    const auto first =
        current->firstValues.try_emplace(LowerAscii(line->name), WithoutEnclosingQuotes(line->value)).first;
    current->values.emplace_back(line->name, first->second);
  }
  return index;
}

const IniIndex::Section* IniIndex::Find(std::string_view section) const {
  // The name is trimmed and lowered the same way Index stored it.
  const auto found = sections_.find(LowerAscii(TrimBlanks(section)));
  return found == sections_.end() ? nullptr : &found->second;
}

std::optional<std::string> IniIndex::Read(std::string_view section, std::string_view key) const {
  const Section* found = Find(section);
  if (!found) return std::nullopt;
  const auto value = found->firstValues.find(LowerAscii(TrimBlanks(key)));
  if (value == found->firstValues.end()) return std::nullopt;
  return value->second;
}

bool IniIndex::Has(std::string_view section, std::string_view key) const {
  const Section* found = Find(section);
  return found && found->firstValues.contains(LowerAscii(TrimBlanks(key)));
}

std::vector<std::string> IniIndex::Keys(std::string_view section) const {
  const Section* found = Find(section);
  return found ? found->keys : std::vector<std::string>();
}

std::vector<std::pair<std::string, std::string>> IniIndex::Values(std::string_view section) const {
  const Section* found = Find(section);
  return found ? found->values : std::vector<std::pair<std::string, std::string>>();
}

void IniText::Write(std::string_view section, std::string_view key, std::string_view value) {
  const auto range = FindSection(section);
  if (!range) {
    // A new section goes at the end of the text, directly after the last line.
    lines_.push_back(Joined({"[", TrimBlanks(section), "]"}));
    lines_.push_back(KeyLineText(key, value));
    return;
  }
  // A duplicate key later in the section is left untouched; only the first match is rewritten.
  if (const auto line = FindKey(*range, key)) {
    // The key keeps its place and the spelling it has in the file.
    lines_[*line] = KeyLineText(ParseKeyLine(lines_[*line])->name, value);
    return;
  }
  // New keys go after the section's last line that is not blank, so a blank line that parts it from
  // the next section stays where it is.
  size_t after = range->second;
  while (after > range->first + 1 && TrimBlanks(lines_[after - 1]).empty()) --after;
  // Example: header at 3, "a=1" at 4, blank at 5, next header at 6; after drops from 6 to 5, so
  // the key lands before the blank line.
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(after), KeyLineText(key, value));
}

void IniText::EraseSection(std::string_view section) {
  // Every section of that name goes, so no stale copy surfaces after the section is written again.
  // One pass, so that a file of many small sections costs no more than its length.
  section = TrimBlanks(section);
  std::vector<std::string> kept;
  bool erasing = false;
  for (std::string& line : lines_) {
    // Every header resets the flag, so a section of another name stops the erasing; lines before
    // the first header are always kept.
    if (const auto name = SectionName(line)) erasing = SameTextIgnoringCase(*name, section);
    if (!erasing) kept.push_back(std::move(line));
  }
  lines_ = std::move(kept);
}

void IniText::ReplaceSection(std::string_view section, const std::vector<std::pair<std::string, std::string>>& values) {
  std::vector<std::string> keyLines;
  keyLines.reserve(values.size());
  for (const auto& [key, value] : values) keyLines.push_back(KeyLineText(key, value));
  const auto range = FindSection(section);
  if (!range) {
    lines_.push_back(Joined({"[", TrimBlanks(section), "]"}));
    lines_.insert(lines_.end(), keyLines.begin(), keyLines.end());
    return;
  }
  size_t bodyEnd = range->second;
  while (bodyEnd > range->first + 1 && TrimBlanks(lines_[bodyEnd - 1]).empty()) --bodyEnd;
  // The result is the lines up to and including the header, then the new key lines, then the
  // trailing blanks [bodyEnd, end); the old keys and comments of the body are dropped.
  std::vector<std::string> replaced(
      std::make_move_iterator(lines_.begin()),
      std::make_move_iterator(lines_.begin() + static_cast<std::ptrdiff_t>(range->first + 1)));
  replaced.insert(replaced.end(), keyLines.begin(), keyLines.end());
  replaced.insert(replaced.end(), std::make_move_iterator(lines_.begin() + static_cast<std::ptrdiff_t>(bodyEnd)),
                  std::make_move_iterator(lines_.begin() + static_cast<std::ptrdiff_t>(range->second)));
  // Later copies of the section go, as EraseSection would take them.
  const std::string_view name = TrimBlanks(section);
  bool erasing = false;
  // Starts at range->second, so the lines moved out above are never read again.
  for (size_t i = range->second; i < lines_.size(); ++i) {
    if (const auto header = SectionName(lines_[i])) erasing = SameTextIgnoringCase(*header, name);
    if (!erasing) replaced.push_back(std::move(lines_[i]));
  }
  lines_ = std::move(replaced);
}

}  // namespace orv::posix
