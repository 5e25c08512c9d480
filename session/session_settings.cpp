/*
 * Scales every session time constant by one factor, rounding each to the nearest millisecond and
 * clamping it to 1..4,000,000,000 ms.
 */
#include "session/session_settings.h"

#include <algorithm>
#include <cmath>

namespace orv {
namespace {

// For example, 10 ms times 0.01 rounds to 0 and becomes 1, while 3000 times 0.5 gives 1500.
uint32_t ScaleMs(uint32_t ms, double factor) {
  const double scaled = std::round(static_cast<double>(ms) * factor);
  if (scaled < 1.0) return 1;
  if (scaled > 4.0e9) return 4000000000u;
  return static_cast<uint32_t>(scaled);
}

}  // namespace

OrvalisTimings OrvalisTimings::Scaled(double factor) const {
  OrvalisTimings t = *this;
  for (uint32_t* ms :
       {&t.connectTimeoutMs, &t.reconnectWaitMs, &t.keepAliveMs, &t.silenceMs, &t.sendSettleMs, &t.stalledTransferMs,
        &t.waitDialogPollMs, &t.learnTimeoutMs, &t.keyCheckUiIntervalMs, &t.readHoldPollMs})
    *ms = ScaleMs(*ms, factor);
  return t;
}

}  // namespace orv
