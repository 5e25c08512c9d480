/*
 * Serves registry-style key reads and writes from an INI-like text file under the user's data
 * folder. ReadLines splits the file into lines and marks "[...]" section headers.
 * OpenLocalMachineKey gathers the name=value lines of every section whose name matches a key path,
 * ignoring case, into a StandInKey that answers lookups by lower-cased name.
 * WriteRegistryStandInValue rebuilds the file with one value replaced or added, then swaps it in
 * by renaming a temporary file.
 */
#include "platform/posix/pair_emulation/registry_standin.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "base/system_error.h"
#include "base/text_compare.h"

namespace orv {
namespace fs = std::filesystem;

namespace {

// A larger file is rejected before any line is read, so reading stays bounded.
constexpr uintmax_t kMaxFileBytes = 64 * 1024;

struct Line {
  std::string text;
  std::optional<std::string> section;  // set for a "[...]" line
};

// The file's lines; none when the file does not exist.
std::vector<Line> ReadLines(const fs::path& file) {
  std::error_code error;
  if (!fs::exists(file, error)) return {};
  const uintmax_t size = fs::file_size(file, error);
  if (error) throw OSError(static_cast<uint32_t>(error.value()));
  if (size > kMaxFileBytes) throw std::runtime_error(file.string() + " is too large");
  std::ifstream in(file, std::ios::binary);
  if (!in) ThrowLastOSError();
  std::vector<Line> lines;
  std::string text;
  while (std::getline(in, text)) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    Line line{text, std::nullopt};
    const size_t first = text.find_first_not_of(" \t");
    const size_t last = text.find_last_not_of(" \t");
    // A header needs '[' as its first and ']' as its last non-blank character; e.g. "  [Ports] "
    // gives "Ports", and "[]" gives an empty name.
    if (first != std::string::npos && text[first] == '[' && text[last] == ']' && last > first)
      line.section = text.substr(first + 1, last - first - 1);
    lines.push_back(std::move(line));
  }
  return lines;
}

std::optional<std::string> ValueName(const std::string& line) {
  const size_t equals = line.find('=');
  if (equals == std::string::npos) return std::nullopt;
  std::string name = line.substr(0, equals);
  name.erase(0, name.find_first_not_of(" \t"));
  // For an all-blank name, the line above has already emptied it; npos + 1 wraps to 0, so this
  // erase leaves it empty.
  name.erase(name.find_last_not_of(" \t") + 1);
  return name;
}

class StandInKey : public RegistryKey {
 public:
  explicit StandInKey(std::map<std::string, std::string> values) : values_(std::move(values)) {}
  std::optional<std::string> ReadString(std::string_view name) override {
    const auto found = values_.find(LowerAscii(name));
    if (found == values_.end()) return std::nullopt;
    return found->second;
  }

 private:
  std::map<std::string, std::string> values_;  // by lower-case name
};

}  // namespace

fs::path RegistryStandInFile() {
  fs::path data;
  // Only absolute paths count; a relative or empty variable falls through, and with neither
  // variable set the empty path tells callers that no file is known.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    data = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    data = fs::path(home) / ".local" / "share";
  } else {
    return {};
  }
  return data / "Lindqvo" / "OrvalisTunnel" / "registry.ini";
}

std::unique_ptr<RegistryKey> RegistryStandInReader::OpenLocalMachineKey(std::string_view path) {
  // A file_ that has been set overrides the default location.
  const fs::path file = file_.empty() ? RegistryStandInFile() : file_;
  if (file.empty()) return nullptr;
  const std::string wanted = LowerAscii(path);
  bool inKey = false;
  bool found = false;
  std::map<std::string, std::string> values;
  for (const Line& line : ReadLines(file)) {
    if (line.section) {
      inKey = LowerAscii(*line.section) == wanted;
      found = found || inKey;
      continue;
    }
    if (!inKey) continue;
    // emplace keeps the first value of a name, even across repeated sections with the same path;
    // the value is everything after the first '=', blanks included.
    if (const auto name = ValueName(line.text))
      values.emplace(LowerAscii(*name), line.text.substr(line.text.find('=') + 1));
  }
  // A matching section with no values still yields a key; only a missing section gives nullptr.
  if (!found) return nullptr;
  return std::make_unique<StandInKey>(std::move(values));
}

void WriteRegistryStandInValue(std::string_view path, std::string_view name, std::string_view value) {
  const fs::path file = RegistryStandInFile();
  if (file.empty()) throw std::runtime_error("no data folder is known for the registry stand-in");
  if (value.find_first_of("\r\n") != std::string_view::npos)
    throw std::invalid_argument("a registry stand-in value is one line");
  fs::create_directories(file.parent_path());

  std::vector<Line> lines = ReadLines(file);
  std::ostringstream out;
  bool inKey = false;
  bool keySeen = false;
  bool written = false;
  const auto writeValue = [&] {
    out << name << '=' << value << '\n';
    written = true;
  };
  for (const Line& line : lines) {
    if (line.section) {
      // When the key's section ends without the name, the value is appended before the next
      // header.
      if (inKey && !written) writeValue();
      inKey = LowerAscii(*line.section) == LowerAscii(path);
      keySeen = keySeen || inKey;
    } else if (inKey) {
      const auto existing = ValueName(line.text);
      // Every line with this name in the key is dropped, and the new value takes the place of the
      // first one.
      if (existing && LowerAscii(*existing) == LowerAscii(name)) {
        if (!written) writeValue();
        continue;
      }
    }
    out << line.text << '\n';
  }
  if (inKey && !written) writeValue();
  // A new section goes at the end; e.g. writing Baud=9600 to [Ports] in an empty file gives
  // "[Ports]\nBaud=9600\n".
  if (!keySeen) {
    out << '[' << path << "]\n";
    writeValue();
  }

  // Replace the file whole, so that a reader never sees half of it.
  const fs::path temp = file.string() + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream tempOut(temp, std::ios::binary | std::ios::trunc);
    tempOut << out.str();
    tempOut.close();
    // close() flushes, so a failed write shows here, before the rename can replace the file.
    if (tempOut.fail()) throw std::runtime_error("cannot write " + temp.string());
  }
  fs::rename(temp, file);
}

}  // namespace orv
