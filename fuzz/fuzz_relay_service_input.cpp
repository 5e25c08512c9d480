// What a desktop may send the relay service before it is trusted: a byte stream cut into messages,
// deciphered under a session key, and an authorization request taken apart; and the service's
// configuration file. The first byte picks which; every outcome must be a result or an exception.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "relay-service/relay_config.h"
#include "relay-service/relay_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    try {
      orv::relayd::ParseRelayConfig(input);
    } catch (const orv::relayd::ConfigError&) {
    }
    return 0;
  }
  static const orv::ByteString kKey = "OrvalisDemoKey!!";
  std::string_view rest = input;
  while (!rest.empty()) {
    size_t length = 0;
    if (orv::ScanRelayMessage(rest, length) != orv::ScanResult::Complete) break;
    if (length == 0 || length > rest.size()) __builtin_trap();
    uint8_t type = 0;
    orv::ByteString payload;
    try {
      orv::DecodeRelayMessage(rest.substr(0, length), kKey, type, payload);
      orv::ParseAuthorizationRequest(payload);
    } catch (const std::exception&) {
    }
    rest.remove_prefix(length);
  }
  orv::ParseAuthorizationRequest(input);
  return 0;
}
