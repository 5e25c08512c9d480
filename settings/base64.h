#pragma once
// Base64 (standard alphabet, with "=" padding) for binary values kept in the settings file.
#include <optional>
#include <string>
#include <string_view>

namespace orv {

std::string Base64Encode(std::string_view bytes);

// nullopt for anything that is not canonical Base64: a character outside the alphabet, a wrong
// length or padding, or unused bits that are not zero.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace orv
