#pragma once
// The check of a tunnel key: a learning session on a temporary slot record asks the relay service
// about the key and the tunnel it opens. The caller (the slot panel) waits for the outcome while its
// user interface keeps working.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/connection.h"
#include "session/session_settings.h"
#include "session/tcp_client.h"

namespace orv {

struct KeyCheckResult {
  // The service accepted the key; the description fields hold what it told.
  bool Success = false;
  // The check ran out of time (Timings.learnTimeoutMs): a service that never said hello or never
  // answered. CloseReason is then orvCloseReason_ConnectionError.
  bool TimedOut = false;
  // The program asked the check to end before the service had answered (a connection error too).
  bool Stopped = false;
  TOrvConnectionStatus Status = orvUnknown;
  TOrvCloseReason CloseReason = orvCloseReason_notYetConnected;
  std::string TunnelKey;  // the key box text without surrounding blanks
  uint8_t TunnelId = 0;
  int32_t TunnelLocalInterfaceId = 0;
  std::string TunnelName, TunnelDesc, TunnelDefParamsStr, TunnelParamsDesc;  // UTF-8
};

// Runs the check and returns when its learning session has ended, at the latest shortly after
// `settings.Timings.learnTimeoutMs`. `keepUiAlive`, when given, is called about every
// `settings.Timings.keyCheckUiIntervalMs` meanwhile, on the calling thread; so is `stopRequested`,
// and once it says true the check ends at once (Stopped).
KeyCheckResult CheckTunnelKey(std::string_view keyBoxText, const RelaySettings& settings,
                              const std::function<void()>& keepUiAlive = nullptr,
                              std::shared_ptr<TcpLink> link = nullptr,
                              const std::function<bool()>& stopRequested = nullptr);

}  // namespace orv
