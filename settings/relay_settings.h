#pragma once
// Settings of the relay service in section "Relay" of the settings file: the default server
// ("DefaultServer", a host or host:port) and the initial cipher key ("InitialKey", 32 hexadecimal
// digits) that deciphers the service's hello. Read on every call, like every other key.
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

}  // namespace orv
