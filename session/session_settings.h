#pragma once
// What a relay session is given by its creator: where the service is, the key its hellos come under,
// and every time constant of the session in one place, so that tests can scale them down.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/default_server.h"
#include "core/connection.h"

namespace orv {

// The relay service's port when a server text names none.
constexpr int32_t kDefaultRelayPort = 12892;

struct OrvalisTimings {
  uint32_t connectTimeoutMs = 1000;     // a connection attempt fails when not made within this
  uint32_t reconnectWaitMs = 3000;      // wait before an attempt that follows a disconnection
  uint32_t keepAliveMs = 60000;         // a keep-alive goes out after this long without a write
  uint32_t silenceMs = 120000;          // the service is given up after more than this without a sign of life
  uint32_t sendSettleMs = 10;           // queued bytes leave once more than this passed since the last queuing
  uint32_t stalledTransferMs = 120000;  // a begun message or a write that makes no progress this long fails
  uint32_t waitDialogPollMs = 100;      // how often a session held by waitDialog looks at it again
  uint32_t learnTimeoutMs = 15000;      // a key check's session that has not learned by then ends as a connection error
  uint32_t keyCheckUiIntervalMs = 20;   // how often a running key check lets the user interface work
  uint32_t readHoldPollMs = 5;          // how often a session that holds its reading looks at the other queues

  // Every constant multiplied by `factor` (at least 1 ms each).
  OrvalisTimings Scaled(double factor) const;
};

struct RelaySettings {
  std::string defaultServername = std::string(kDefaultRelayServer);  // host, or host:port
  ByteString InitialRelayKey = ByteString(16, '\0');                 // 16 bytes; deciphers the service's hello
  OrvalisTimings Timings;
  // While the session is not authorized, the other slots' bytes for it are kept up to this many (the
  // newest): a program that keeps writing while the service is away must not grow memory without end.
  size_t maxQueuedWhileUnauthorized = size_t{1} << 20;
};

}  // namespace orv
