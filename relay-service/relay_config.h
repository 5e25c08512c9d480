#pragma once
// The service's configuration file: `key = value` lines, `#` comments, blank lines ignored. Every
// key is checked; an unknown or malformed line is an error that names its line.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/connection.h"

namespace orv::relayd {

inline constexpr const char* kDefaultConfigPath = "/etc/orvalis-relay/relay.conf";

class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ListenAddress {
  std::string host;  // without brackets for IPv6
  uint16_t port = 0;
};

struct RelayConfig {
  ListenAddress clientListen{"0.0.0.0", 12892};  // desktops
  ListenAddress deviceListen{"0.0.0.0", 12893};  // devices and device agents
  ByteString initialKey;                         // 16 bytes; the key every hello is enciphered with
  std::string registry = "/var/lib/orvalis-relay/registry.sqlite";
  std::string hashSecret;  // empty: "key-hash.secret" beside the registry
  size_t maxClients = 4096;
  size_t maxDevices = 4096;
  // When set, every desktop whose key is accepted is sent to this service instead, for this long.
  std::optional<std::string> redirect;
  uint16_t redirectValiditySeconds = 3600;

  std::string HashSecretPath() const;
};

// "host:port" or "[v6]:port"; the port may be 0 (any free one).
ListenAddress ParseListenAddress(std::string_view text);

// Throws ConfigError.
RelayConfig ParseRelayConfig(std::string_view text);
// Throws ConfigError (also when the file cannot be read).
RelayConfig LoadRelayConfig(const std::string& path);

}  // namespace orv::relayd
