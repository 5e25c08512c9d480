#pragma once
// The parameter text of a started program, split the way the started program reads it back.
#include <string>
#include <string_view>
#include <vector>

namespace orv {

// Splits at blanks (spaces and tabs) outside double quotes and removes the quotes:
// `1 "C:\my dir\out.tmp"` gives "1" and "C:\my dir\out.tmp". Empty quotes give an empty argument.
std::vector<std::string> SplitParameterText(std::string_view text);

// A whole command line: the program's own token (first, possibly quoted) is dropped, the rest split
// as above.
std::vector<std::string> SplitCommandLineArguments(std::string_view commandLine);

}  // namespace orv
