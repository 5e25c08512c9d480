#include "relay-service/relay_config.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "relay-service/relay_wire.h"

namespace orv::relayd {
namespace {

// Strips spaces, tabs and carriage returns, so files with CRLF line ends parse like LF ones;
// all-blank text gives an empty view.
std::string_view Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

template <typename Number>
Number ParseNumber(std::string_view text, Number low, Number high, const char* what) {
  Number value{};
  // The whole text must be consumed: "80x" stops early at 'x' and is rejected, as is an empty
  // value or one out of range.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high)
    throw ConfigError(std::string(what) + " must be a number from " + std::to_string(low) + " to " +
                      std::to_string(high));
  return value;
}

}  // namespace

std::string RelayConfig::HashSecretPath() const {
  if (!hashSecret.empty()) return hashSecret;
  return (std::filesystem::path(registry).parent_path() / "key-hash.secret").string();
}

ListenAddress ParseListenAddress(std::string_view text) {
  ListenAddress address;
  size_t colon;
  // For "[::1]:8080" close is 4, the host becomes "::1" and the port is read from "8080"; the
  // bracket must be followed directly by ':'.
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      throw ConfigError("an address is HOST:PORT or [IPv6]:PORT");
    address.host = std::string(text.substr(1, close - 1));
    colon = close + 1;
  } else {
    // The last colon splits host from port, so "relay.local:443" gives host "relay.local"; a host
    // still holding a colon is an unbracketed IPv6 address and is refused.
    colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) throw ConfigError("an address is HOST:PORT or [IPv6]:PORT");
    address.host = std::string(text.substr(0, colon));
    if (address.host.find(':') != std::string::npos) throw ConfigError("write an IPv6 address as [ADDRESS]:PORT");
  }
  address.port = ParseNumber<uint16_t>(text.substr(colon + 1), 0, 65535, "the port");
  return address;
}

RelayConfig ParseRelayConfig(std::string_view text) {
  RelayConfig config;
  // Remembers every key seen, so a repeated key fails even when its first value was valid.
  std::set<std::string, std::less<>> seen;
  size_t lineNumber = 0;
  bool haveKey = false;
  while (!text.empty()) {
    ++lineNumber;
    const size_t end = text.find('\n');
    const std::string_view line = Trim(text.substr(0, end));
    // A last line without '\n' still counts; once text is empty the loop ends.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    const std::string where = "line " + std::to_string(lineNumber) + ": ";
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) throw ConfigError(where + "expected KEY = VALUE");
    const std::string key(Trim(line.substr(0, equals)));
    const std::string_view value = Trim(line.substr(equals + 1));
    if (!seen.insert(key).second) throw ConfigError(where + key + " is given twice");
    try {
      if (key == "client_listen") {
        config.clientListen = ParseListenAddress(value);
      } else if (key == "device_listen") {
        config.deviceListen = ParseListenAddress(value);
      } else if (key == "initial_key") {
        ByteString bytes;
        // Any parse failure leaves bytes empty, so bad digits and a wrong length both end in the
        // same message.
        try {
          bytes = ParseHex(value);
        } catch (const std::exception&) {
        }
        if (bytes.size() != 16) throw ConfigError("the initial key must be 32 hex digits");
        config.initialKey = bytes;
        haveKey = true;
      } else if (key == "registry" || key == "hash_secret") {
        if (value.empty() || value.front() != '/') throw ConfigError(key + " must be an absolute path");
        (key == "registry" ? config.registry : config.hashSecret) = std::string(value);
      } else if (key == "max_clients") {
        config.maxClients = ParseNumber<size_t>(value, 1, 100000, "max_clients");
      } else if (key == "max_devices") {
        config.maxDevices = ParseNumber<size_t>(value, 1, 100000, "max_devices");
      } else if (key == "redirect") {
        // Called only to check the form; the text itself is kept as written, and its port is
        // checked after the loop.
        ParseListenAddress(value);
        config.redirect = std::string(value);
      } else if (key == "redirect_validity_s") {
        config.redirectValiditySeconds = ParseNumber<uint16_t>(value, 1, 65535, "redirect_validity_s");
      } else {
        throw ConfigError("unknown key " + key);
      }
    } catch (const ConfigError& e) {
      // A message that already begins with "line " is passed on unchanged rather than given a
      // second prefix.
      if (std::string_view(e.what()).starts_with("line ")) throw;
      throw ConfigError(where + e.what());
    }
  }
  if (!haveKey) throw ConfigError("initial_key is missing");
  // This check runs after all lines, so its message carries no line number.
  if (config.redirect && ParseListenAddress(*config.redirect).port == 0)
    throw ConfigError("redirect needs a port other than 0");
  return config;
}

RelayConfig LoadRelayConfig(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw ConfigError("cannot read the configuration file " + path);
  std::ostringstream text;
  text << file.rdbuf();
  try {
    return ParseRelayConfig(text.str());
  } catch (const ConfigError& e) {
    throw ConfigError(path + ": " + e.what());
  }
}

}  // namespace orv::relayd
