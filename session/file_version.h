#pragma once
// The version text that the authorization request carries.
#include <string>
#include <string_view>

namespace orv {

// Names the program's own file for GetFileVersionString.
inline constexpr std::string_view kOwnProgramFile{};

// The version numbers (major, minor, release, build) of `file` put into `pattern`, whose "%d"s take
// them in turn ("%%" is a percent sign); empty when the file carries no version information.
// Program files carry no version resource here: the program's own numbers are the project's version,
// compiled in, and no other file has any.
std::string GetFileVersionString(std::string_view file, std::string_view pattern);

}  // namespace orv
