#include "session/key_check.h"

#include <algorithm>

#include "base/text_compare.h"
#include "core/tick_counter.h"
#include "session/relay_session.h"

namespace orv {
namespace {

// Beyond its own time limit a learning session may still finish a connect or let a blocked transfer
// go; past this margin the check stops waiting for it.
constexpr uint32_t kEndMarginMs = 2000;

}  // namespace

KeyCheckResult CheckTunnelKey(std::string_view keyBoxText, const RelaySettings& settings,
                              const std::function<void()>& keepUiAlive, std::shared_ptr<TcpLink> link,
                              const std::function<bool()>& stopRequested) {
  KeyCheckResult result;
  result.TunnelKey = std::string(TrimBlanks(keyBoxText));

  // A record of its own: no panel window and no tunnel, so nothing it posts reaches a panel.
  const PConnectionInfo record = NewConnection(stTCPClient, nullptr, 0);
  const auto session = TOrvalisThread::Create(true, record, result.TunnelKey, settings, std::move(link));

  const OrvalisTimings& t = settings.Timings;
  const uint32_t limit = t.learnTimeoutMs + t.connectTimeoutMs + kEndMarginMs;
  const uint32_t start = GetTickMs();
  bool ended = false;
  bool stopped = false;
  for (;;) {
    const uint32_t spent = TicksSince(start, GetTickMs());
    if (spent >= limit) break;
    if (stopRequested && stopRequested()) {
      stopped = true;
      break;
    }
    ended = session->WaitFor(std::min(t.keyCheckUiIntervalMs, limit - spent));
    if (ended) break;
    if (keepUiAlive) keepUiAlive();
  }

  if (!ended) {
    session->Terminate();  // it ends on its own; the record stays with it until then
    result.Stopped = stopped;
    result.TimedOut = !stopped;
    result.Status = orvDisconnected;
    result.CloseReason = orvCloseReason_ConnectionError;
    return result;
  }
  result.TimedOut = session->LearningTimedOut();
  result.Status = record->orvConnectionStatus.load();
  result.CloseReason = record->orvCloseReason.load();
  result.Success = result.Status == orvDisconnected && result.CloseReason == orvCloseReason_notYetConnected;
  result.TunnelId = record->TunnelId.load();
  result.TunnelLocalInterfaceId = record->TunnelLocalInterfaceId.load();
  result.TunnelName = record->TunnelName.Get();
  result.TunnelDesc = record->TunnelDesc.Get();
  result.TunnelDefParamsStr = record->TunnelDefParamsStr.Get();
  result.TunnelParamsDesc = record->TunnelParamsDesc.Get();
  return result;
}

}  // namespace orv
