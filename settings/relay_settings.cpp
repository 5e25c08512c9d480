#include "settings/relay_settings.h"

#include <stdexcept>

#include "base/number_text.h"
#include "settings/config_file.h"

namespace orv {

std::optional<std::string> ParseRelayKeyHex(std::string_view hex) {
  if (hex.size() != 2 * kRelayKeyBytes) return std::nullopt;
  return ParseHexBytes(hex);
}

std::string ReadDefaultRelayServer(const IniFile& ini) {
  return ini.ReadString(kRelaySection, kDefaultServerKey, kDefaultRelayServer);
}

std::string ReadInitialRelayKey(const IniFile& ini) {
  auto key = ParseRelayKeyHex(ini.ReadString(kRelaySection, kInitialKeyKey, kDemoRelayKeyHex));
  if (!key)
    throw std::runtime_error("The setting " + std::string(kRelaySection) + "/" + std::string(kInitialKeyKey) + " in " +
                             PathUtf8(ini.FileName()) + " must be 32 hexadecimal digits");
  return std::move(*key);
}

std::string ReadDefaultRelayServer() { return ReadDefaultRelayServer(*OpenSettingsFile(false)); }

std::string ReadInitialRelayKey() { return ReadInitialRelayKey(*OpenSettingsFile(false)); }

}  // namespace orv
