#pragma once
// The status text and lamp of a slot, read from its record: pure functions the slot panel and the
// headless program draw from. Texts are UTF-8.
#include <cstdint>
#include <string>

#include "core/connection.h"

namespace orv {

// The images of the state lamp.
enum class Lamp : uint8_t { Grey = 0, Red = 1, Yellow = 2, Green = 3 };

struct StatusText {
  std::string Text;
  Lamp LampIndex = Lamp::Grey;
  bool operator==(const StatusText&) const = default;
};

// By comportStatus.
StatusText comportStatusText(const TConnection& slot);
// By orvConnectionStatus, nesting the close reason and the data source's state.
StatusText relayStatusText(const TConnection& slot);
// By orvCloseReason.
StatusText relayCloseReasonText(const TConnection& slot);
// By datasourceConnectedToServer, datasourceChannelState and datasourceCloseReason.
StatusText datasourceStatusText(const TConnection& slot);
// The reason part of a closed channel, by datasourceCloseReason.
StatusText datasourceCloseReasonText(const TConnection& slot);

// What the slot panel shows after a status notification: the kind's text, or for a server slot no
// text (nullopt-like: Changed false) and the grey lamp.
struct SlotStatus {
  bool TextChanged = false;
  StatusText Status;
};
SlotStatus SlotStatusRedraw(const TConnection& slot);

// "S/R: %d/%d b" with BytesWritten and BytesRead, both unsigned.
std::string TrafficText(const TConnection& slot);

// The question about an interfering tunnel, for tunnel number `hubId`.
// `extended` is the service's text as it sent it (Windows-1251).
std::string InterferingTunnelQuestion(int32_t hubId, const std::string& extended);

}  // namespace orv
