#include "settings/relay_settings.h"

#include <stdexcept>

#include "settings/config_file.h"

namespace orv {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> ParseRelayKeyHex(std::string_view hex) {
  if (hex.size() != 2 * kRelayKeyBytes) return std::nullopt;
  std::string key;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexDigit(hex[i]);
    const int low = HexDigit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    key += static_cast<char>(high * 16 + low);
  }
  return key;
}

std::string ReadDefaultRelayServer(const IniFile& ini) {
  return ini.ReadString(kRelaySection, kDefaultServerKey, kDefaultRelayServer);
}

std::string ReadInitialRelayKey(const IniFile& ini) {
  auto key = ParseRelayKeyHex(ini.ReadString(kRelaySection, kInitialKeyKey, kDemoRelayKeyHex));
  if (!key)
    throw std::runtime_error("The setting " + std::string(kRelaySection) + "/" + std::string(kInitialKeyKey) + " in " +
                             PathText(ini.FileName()) + " must be 32 hexadecimal digits");
  return std::move(*key);
}

std::string ReadDefaultRelayServer() { return ReadDefaultRelayServer(*OpenSettingsFile(false)); }

std::string ReadInitialRelayKey() { return ReadInitialRelayKey(*OpenSettingsFile(false)); }

}  // namespace orv
