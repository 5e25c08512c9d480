#pragma once
// Settings of the relay service in section "Relay" of the settings file: the default server
// ("DefaultServer", a host or host:port) and the initial cipher key ("InitialKey", 32 hexadecimal
// digits) that deciphers the service's hello. Read on every call, like every other key; checked and
// saved together by SaveRelaySettings.
#include <optional>
#include <string>
#include <string_view>

#include "base/default_server.h"
#include "settings/ini_file.h"

namespace orv {

inline constexpr std::string_view kRelaySection = "Relay";
inline constexpr std::string_view kDefaultServerKey = "DefaultServer";
inline constexpr std::string_view kInitialKeyKey = "InitialKey";

// The key of the bundled demo relay service (the default of InitialKey); the demo relay uses this
// same constant. A deployment against another service sets its own key in the settings file.
inline constexpr std::string_view kDemoRelayKeyHex = "4f7276616c697344656d6f4b65792121";
inline constexpr size_t kRelayKeyBytes = 16;

// The 16 bytes written as 32 hexadecimal digits (either letter case); nullopt for anything else.
std::optional<std::string> ParseRelayKeyHex(std::string_view hex);

std::string ReadDefaultRelayServer(const IniFile& ini);
// The 16 key bytes. Throws std::runtime_error naming the setting when the value is not 32
// hexadecimal digits; never falls back to another key.
std::string ReadInitialRelayKey(const IniFile& ini);

// The same from the user's settings file (defaults when it does not exist).
std::string ReadDefaultRelayServer();
std::string ReadInitialRelayKey();

// Why a relay service address ("host" or "host:port") cannot be used.
enum class RelayServerFault {
  kEmpty,           // nothing given
  kBlank,           // a blank or control character in it
  kIPv6,            // an IPv6 address: the session takes the first ':' as the start of the port
  kNoHost,          // ":port"
  kNoPort,          // "host:"
  kPortNotNumber,   // the port holds something other than digits
  kPortOutOfRange,  // port 0 or beyond 65535
  kBadIPv4,         // all-numeric, but not four numbers 0-255 without leading zeros
  kBadCharacter,    // a character other than a Latin letter, a digit, '-' or '.'
  kEmptyLabel,      // a leading, trailing or doubled dot
  kLongLabel,       // a part between dots longer than 63 characters
  kLongName,        // a host name longer than 253 characters
  kHyphenAtEdge,    // a part that begins or ends with '-'
};

struct RelayServerProblem {
  RelayServerFault fault;
  std::string part;  // what is at fault (the port, the character, the part of the name), for the message
};

// Checks a relay service address exactly as written (no blanks trimmed): a host name of RFC 1123
// labels or an IPv4 dotted quad, with an optional port 1-65535. Anything accepted is read by the
// session as the same host and port. nullopt when it is good.
std::optional<RelayServerProblem> CheckRelayServer(std::string_view server);

// Writes DefaultServer and InitialKey to section Relay in one ReplaceSection; the section's other keys
// stay, in their order, with the values they read as. Both values are checked first: a bad one throws
// std::invalid_argument and nothing is written. A failed write throws IniFileError.
void SaveRelaySettings(IniFile& ini, std::string_view server, std::string_view keyHex);

}  // namespace orv
