#pragma once
// What the reference relay service does on each connection and for each tunnel key, read from a JSON
// scenario (the format is in README.md beside this file).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "relay-service/relay_wire.h"
#include "relay/relay_messages.h"

namespace orv::relaysim {

// One thing the service sends or does at a time after the start of a phase.
struct Action {
  enum class Kind { Data, Datasource, Keepalive, Message, Close };
  uint32_t atMs = 0;
  Kind kind = Kind::Data;
  uint8_t messageType = kRelayDataMessage;  // Message
  ByteString bytes;                         // Data: the tunnel's bytes; Message: the whole payload
  DatasourceStatus datasource;              // Datasource
};

// Behaviour of one TCP connection before any key is known.
struct ConnectionPlan {
  bool hello = true;
  uint32_t helloDelayMs = 0;
  uint32_t closeAfterMs = 0;  // 0: never
  std::vector<Action> afterHello;
  std::optional<ByteString> challenge;   // 8 bytes; random when not given
  std::optional<ByteString> sessionKey;  // 16 bytes; random when not given
};

enum class Verdict { Accept, Refuse, Redirect, Silent };

// Behaviour for one authorization attempt with a tunnel key.
struct TunnelPlan {
  Verdict verdict = Verdict::Refuse;
  uint8_t refuseCode = 0;
  std::optional<TunnelDescription> description;
  RedirectTarget redirect;          // with "${PORT}" not yet replaced
  std::optional<ByteString> reply;  // sent instead of the reply the verdict builds
  uint32_t replyDelayMs = 0;
  std::vector<Action> beforeReply;
  std::vector<Action> afterAuth;
  uint32_t keepaliveMs = 30000;  // 0: never
  uint32_t closeAfterMs = 0;     // after the reply; 0: never
};

enum class DeviceMode { Echo, Tcp, None };

struct DevicePlan {
  DeviceMode mode = DeviceMode::Echo;
  uint16_t port = 0;  // Tcp: 0 picks a free port
};

struct TunnelScenario {
  std::vector<TunnelPlan> attempts;  // never empty; the last one repeats
  DevicePlan device;
  const TunnelPlan& ForAttempt(size_t attempt) const { return attempts[std::min(attempt, attempts.size() - 1)]; }
};

struct Scenario {
  std::vector<ConnectionPlan> connections;  // never empty; the last one repeats
  TunnelScenario unknownKey;
  std::map<ByteString, TunnelScenario> tunnels;  // by tunnel key as it travels: a byte per character

  const ConnectionPlan& ForConnection(size_t ordinal) const {
    return connections[std::min(ordinal, connections.size() - 1)];
  }
  const TunnelScenario& ForKey(const ByteString& tunnelKey) const {
    const auto found = tunnels.find(tunnelKey);
    return found == tunnels.end() ? unknownKey : found->second;
  }
};

// Throws std::invalid_argument naming the place of the fault ("tunnels.KEY.attempts[1].verdict: ...").
Scenario ParseScenario(const nlohmann::json& document);
Scenario LoadScenarioFile(const std::string& path);

}  // namespace orv::relaysim
