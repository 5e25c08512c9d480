/*
 * Splits parameter text into arguments with blanks as separators and double quotes toggling
 * whether blanks count. SplitCommandLineArguments skips the program's own token with the same
 * rules, then hands the rest to SplitParameterText.
 */
#include "pairs/param_text.h"

namespace orv {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Reads one argument starting at `i` (not a blank); advances past it.
std::string NextArgument(std::string_view text, size_t& i) {
  std::string argument;
  bool quoted = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    // A quote may sit anywhere in an argument and is dropped: `a"b c"d` gives "ab cd". An unclosed
    // quote runs to the end of the text.
    if (c == '"') {
      quoted = !quoted;
    } else if (IsBlank(c) && !quoted) {
      break;
    } else {
      argument.push_back(c);
    }
  }
  return argument;
}

}  // namespace

std::vector<std::string> SplitParameterText(std::string_view text) {
  std::vector<std::string> arguments;
  size_t i = 0;
  for (;;) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i >= text.size()) break;
    arguments.push_back(NextArgument(text, i));
  }
  return arguments;
}

std::vector<std::string> SplitCommandLineArguments(std::string_view commandLine) {
  size_t i = 0;
  while (i < commandLine.size() && IsBlank(commandLine[i])) ++i;
  if (i < commandLine.size()) NextArgument(commandLine, i);
  return SplitParameterText(commandLine.substr(i));
}

}  // namespace orv
