/*
 * Reads and shows the desktop program's line settings text. ParseLineSettingsText trims the text,
 * drops a trailing force mark and checks the head, then splits what follows at ", " into
 * name=value fields. Each name is matched against the four known names, repeats are refused, and
 * the value goes to ReadLineSetting, which checks its range and writes it into the LineSettings.
 * An open port's text must carry all four fields. LoggableText makes field text fit for the
 * problem messages, and LineSettingsSummary formats settings for the log.
 */
#include "device-agent/line_settings_text.h"

#include <cstdint>

#include "base/number_text.h"
#include "base/text_compare.h"

namespace orv {
namespace {

constexpr std::string_view kOpenedHead = "PortOpened: True";
constexpr std::string_view kClosedHead = "PortOpened: False";
constexpr std::string_view kForceMark = " Force=true";
constexpr std::string_view kSeparator = ", ";

}  // namespace

// Writes the field into `line` only on success, so a refused value leaves that field as it was.
bool ReadLineSetting(LineSettingField field, std::string_view value, LineSettings& line, std::string& problem) {
  switch (field) {
    case LineSettingField::Speed: {
      const std::optional<uint64_t> speed = ParseDigits(value, 10);
      // Zero and anything above INT32_MAX are refused even though the field is unsigned:
      // "2147483648" fails.
      if (!speed || *speed == 0 || *speed > INT32_MAX) {
        problem = "must be a number from 1 to 2147483647";
        return false;
      }
      line.speed = static_cast<uint32_t>(*speed);
      return true;
    }
    case LineSettingField::DataBits: {
      const std::optional<uint64_t> bits = ParseDigits(value, 1);
      if (!bits || *bits < 5 || *bits > 8) {
        problem = "must be 5, 6, 7 or 8";
        return false;
      }
      line.dataBits = static_cast<uint8_t>(*bits);
      return true;
    }
    case LineSettingField::Parity:
      if (SameTextIgnoringCase(value, "none")) {
        line.parity = LineParity::None;
      } else if (SameTextIgnoringCase(value, "odd")) {
        line.parity = LineParity::Odd;
      } else if (SameTextIgnoringCase(value, "even")) {
        line.parity = LineParity::Even;
      } else {
        problem = "must be none, odd or even";
        return false;
      }
      return true;
    case LineSettingField::StopBits:
      // Compared exactly, so " 1" or "01" is refused.
      if (value != "1" && value != "2") {
        problem = "must be 1 or 2";
        return false;
      }
      line.stopBits = value == "1" ? 1 : 2;
      return true;
  }
  // Reached only for a value outside the enum, and `problem` is then left as it was.
  return false;
}

std::string LineSettingsSummary(const LineSettings& settings) {
  // uint8_t fields are promoted to int by std::to_string, so they print as numbers: 115200 baud, 7
  // data bits, odd parity and 2 stop bits give "115200 7O2".
  const char parity = settings.parity == LineParity::Odd ? 'O' : settings.parity == LineParity::Even ? 'E' : 'N';
  return std::to_string(settings.speed) + " " + std::to_string(settings.dataBits) + parity +
         std::to_string(settings.stopBits);
}

std::optional<LineSettingsText> ParseLineSettingsText(std::string_view text, std::string& problem) {
  text = TrimBlanks(text);
  // Stripped before splitting because the mark follows the last field with no separator; otherwise
  // StopBits would read "1 Force=true" and be refused.
  if (text.ends_with(kForceMark)) text.remove_suffix(kForceMark.size());

  LineSettingsText result;
  std::string_view rest;
  if (text.starts_with(kClosedHead)) {
    rest = text.substr(kClosedHead.size());
    // "PortOpened: Falsey" is refused, while "PortOpened: False" alone or followed by ", " passes
    // with the default line.
    if (!rest.empty() && !rest.starts_with(kSeparator)) {
      problem = "it does not start with PortOpened: True or PortOpened: False";
      return std::nullopt;
    }
    return result;  // the user's program closed its port: the fields that follow change nothing
  }
  if (!text.starts_with(kOpenedHead)) {
    problem = "it does not start with PortOpened: True or PortOpened: False";
    return std::nullopt;
  }
  rest = text.substr(kOpenedHead.size());
  result.portOpened = true;

  constexpr std::string_view kNames[] = {"Speed", "DataBits", "Parity", "StopBits"};
  constexpr LineSettingField kFields[] = {LineSettingField::Speed, LineSettingField::DataBits, LineSettingField::Parity,
                                          LineSettingField::StopBits};
  bool seen[4] = {};
  while (!rest.empty()) {
    if (!rest.starts_with(kSeparator)) {
      problem = "fields must follow \", \"";
      return std::nullopt;
    }
    rest.remove_prefix(kSeparator.size());
    const size_t end = rest.find(kSeparator);
    const std::string_view field = rest.substr(0, end);
    // `rest` keeps the separator, so the next pass checks it; the last field runs to the end. ",
    // Speed=9600, DataBits=8" yields "Speed=9600" and leaves ", DataBits=8". A trailing ", "
    // yields an empty field, which fails for lack of '='.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    const size_t equals = field.find('=');
    if (equals == std::string_view::npos) {
      problem = "field " + LoggableText(field, 32) + " has no '='";
      return std::nullopt;
    }
    const std::string_view name = field.substr(0, equals);
    size_t i = 0;
    while (i < 4 && name != kNames[i]) ++i;
    if (i == 4) {
      problem = "unknown field " + LoggableText(name, 32);
      return std::nullopt;
    }
    if (seen[i]) {
      problem = std::string(name) + " is given twice";
      return std::nullopt;
    }
    seen[i] = true;
    // Only the first '=' splits, so the value may hold more of them. A failure message becomes,
    // for example, "Speed must be 5, 6, 7 or 8" style: name, a space, then the reason.
    if (!ReadLineSetting(kFields[i], field.substr(equals + 1), result.line, problem)) {
      problem = std::string(name) + " " + problem;
      return std::nullopt;
    }
  }
  for (size_t i = 0; i < 4; ++i) {
    if (!seen[i]) {
      problem = std::string(kNames[i]) + " is missing";
      return std::nullopt;
    }
  }
  return result;
}

std::string LoggableText(std::string_view text, size_t limit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string shown;
  // The limit counts input bytes, not output: each escaped byte grows to four characters. A
  // backslash is escaped too, so "A\n" shows as "A\x0A" and a literal backslash as "\x5C".
  for (size_t i = 0; i < text.size() && i < limit; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= ' ' && c <= '~' && c != '\\') {
      shown += static_cast<char>(c);
    } else {
      shown += "\\x";
      shown += kHex[c >> 4];
      shown += kHex[c & 0x0F];
    }
  }
  if (text.size() > limit) shown += "...";
  return shown;
}

}  // namespace orv
