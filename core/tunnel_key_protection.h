#pragma once
// Tunnel keys are never kept in the settings file in clear: a key is stored as
// "<scheme>:<Base64 of the platform's protected form>". An empty key is stored empty.
// `keyFolder` is where the platform keeps a per-user key file, if it needs one: the settings folder.
#include <filesystem>
#include <string>
#include <string_view>

namespace orv {

// The stored form of `key` (kept exactly as typed, blanks included). Throws std::runtime_error
// when the platform cannot protect it.
std::string ProtectTunnelKey(std::string_view key, const std::filesystem::path& keyFolder);

// The key a stored value stands for. A value that cannot be turned back (written in clear by an
// earlier installation, damaged, or protected for another user or machine) is taken as the key
// itself, and the next save writes it protected.
std::string UnprotectTunnelKey(std::string_view stored, const std::filesystem::path& keyFolder);

}  // namespace orv
