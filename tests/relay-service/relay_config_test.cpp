/*
 * Checks that ParseRelayConfig reads each key into RelayConfig, fills in defaults when only
 * initial_key is given, and throws a ConfigError naming the line for each malformed input;
 * LoadRelayConfig throws the same type for a missing file.
 */
#include "relay-service/relay_config.h"

#include <gtest/gtest.h>

#include <string>

namespace orv::relayd {
namespace {

// initial_key is the only required key; its 32 hex digits become the 16-byte initialKey that
// ReadsEveryKey compares against.
constexpr const char* kKeyLine = "initial_key = 4f7276616c697344656d6f4b65792121\n";

TEST(RelayConfig, ReadsEveryKey) {
  const RelayConfig config = ParseRelayConfig(
      "# the service\n"
      "client_listen = 127.0.0.1:0\n"
      "device_listen = [::1]:4000\n"
      "\n" +
      std::string(kKeyLine) +
      "registry = /srv/relay/registry.sqlite\n"
      "max_clients = 10\n"
      "max_devices = 20\n"
      "redirect = relay2.example.net:12892\n"
      "redirect_validity_s = 60\n");
  EXPECT_EQ(config.clientListen.host, "127.0.0.1");
  EXPECT_EQ(config.clientListen.port, 0);
  // The brackets around an IPv6 host are stripped from the stored host.
  EXPECT_EQ(config.deviceListen.host, "::1");
  EXPECT_EQ(config.deviceListen.port, 4000);
  EXPECT_EQ(config.initialKey, std::string("OrvalisDemoKey!!"));
  // The key-hash secret path comes from the registry path: same directory, file key-hash.secret.
  EXPECT_EQ(config.HashSecretPath(), "/srv/relay/key-hash.secret");
  EXPECT_EQ(config.maxClients, 10u);
  EXPECT_EQ(config.maxDevices, 20u);
  EXPECT_EQ(config.redirect, "relay2.example.net:12892");
  EXPECT_EQ(config.redirectValiditySeconds, 60);
}

TEST(RelayConfig, DefaultsNeedOnlyTheInitialKey) {
  const RelayConfig config = ParseRelayConfig(kKeyLine);
  // With only the key given, the listeners default to ports 12892 and 12893 and redirect stays
  // empty.
  EXPECT_EQ(config.clientListen.port, 12892);
  EXPECT_EQ(config.deviceListen.port, 12893);
  EXPECT_EQ(config.registry, "/var/lib/orvalis-relay/registry.sqlite");
  EXPECT_FALSE(config.redirect);
}

TEST(RelayConfig, RefusesBadLinesNamingThem) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "initial_key is missing"},
      {"initial_key = 00\n", "line 1: the initial key must be 32 hex digits"},
      {"initial_key = zz7276616c697344656d6f4b65792121\n", "line 1: the initial key must be 32 hex digits"},
      {std::string(kKeyLine) + "client_listen = 127.0.0.1\n", "line 2: an address is HOST:PORT"},
      {std::string(kKeyLine) + "client_listen = ::1:80\n", "line 2: write an IPv6 address as [ADDRESS]:PORT"},
      {std::string(kKeyLine) + "device_listen = host:65536\n", "line 2: the port must be a number from 0 to 65535"},
      {std::string(kKeyLine) + "registry = relative/path\n", "line 2: registry must be an absolute path"},
      {std::string(kKeyLine) + "max_clients = 0\n", "line 2: max_clients must be a number from 1"},
      {std::string(kKeyLine) + "colour = blue\n", "line 2: unknown key colour"},
      {std::string(kKeyLine) + "just words\n", "line 2: expected KEY = VALUE"},
      {std::string(kKeyLine) + kKeyLine, "line 2: initial_key is given twice"},
      {std::string(kKeyLine) + "redirect = other:0\n", "redirect needs a port other than 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      ParseRelayConfig(c.text);
      // Reached only if the text was accepted, which fails the case.
      ADD_FAILURE() << "accepted";
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(RelayConfig, AMissingFileIsAnError) { EXPECT_THROW(LoadRelayConfig("/nonexistent/relay.conf"), ConfigError); }

}  // namespace
}  // namespace orv::relayd
