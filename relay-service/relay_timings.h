#pragma once
// Every time and size the service keeps to, in one place; tests scale the times down.
#include <cstddef>
#include <cstdint>

namespace orv::relayd {

struct RelayTimings {
  uint32_t handshakeMs = 10000;         // from the connection to the authorization request
  uint32_t keepAliveMs = 30000;         // the program reconnects after 120 s without a message
  uint32_t clientSilenceMs = 180000;    // the program writes at least every 60 s: a desktop this quiet is gone
  uint32_t identifyMs = 5000;           // a device names itself within this time
  uint32_t agentKeepAliveMs = 30000;    // keep-alive frames to a device agent
  uint32_t agentSilenceMs = 90000;      // an agent that sends nothing this long is gone
  uint32_t interferenceGraceMs = 2000;  // a second desktop may ask to take over within this time
  uint32_t registryPollMs = 1000;       // how soon admin changes reach live tunnels
  uint32_t authFailureWindowMs = 60000;
};

struct RelayLimits {
  size_t maxClients = 4096;
  size_t maxDevices = 4096;
  size_t authFailuresPerWindow = 10;    // per address; then its connections are closed at once
  size_t authFailureAddresses = 16384;  // addresses remembered at most
  size_t readChunk = 16384;
  // A peer that does not read its bytes stops the reading of whoever feeds it, so memory stays bounded.
  size_t highWater = size_t{256} << 10;
  size_t lowWater = size_t{64} << 10;
};

}  // namespace orv::relayd
