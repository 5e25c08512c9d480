#pragma once
// The desktop program's settings text, as the relay passes it on to the agent:
//   "PortOpened: True, Speed=9600, DataBits=8, Parity=none, StopBits=1", maybe followed by " Force=true"
//   (the program's takeover mark, nothing for the line); "PortOpened: False, ..." when the user's program
//   closed its port.
#include <optional>
#include <string>
#include <string_view>

#include "device-agent/line_port.h"

namespace orv {

struct LineSettingsText {
  bool portOpened = false;
  LineSettings line;  // filled when portOpened
};

// Reads `text`; nullopt with `problem` saying what is wrong when it cannot be read. Speed is 1 to
// 2147483647, DataBits 5 to 8, Parity none, odd or even (any letter case), StopBits 1 or 2; each once, in
// any order. A closed port's text is read from its head alone.
std::optional<LineSettingsText> ParseLineSettingsText(std::string_view text, std::string& problem);

enum class LineSettingField { Speed, DataBits, Parity, StopBits };

// One field's value into `line`; false with `problem` ("must be ...") when it cannot be read.
bool ReadLineSetting(LineSettingField field, std::string_view value, LineSettings& line, std::string& problem);

// At most `limit` bytes of `text` fit for a log line: other than printable ASCII as \xNN, "..." when cut.
std::string LoggableText(std::string_view text, size_t limit = 120);

}  // namespace orv
