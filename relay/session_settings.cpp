/*
 * Scales the relay session's timing settings by a factor and parses a relay key from hex text.
 */
#include "relay/relay_settings.h"

#include <algorithm>
#include <cmath>

namespace orv {
namespace {

uint32_t ScaleMs(uint32_t ms, double factor) {
  const double scaled = std::round(static_cast<double>(ms) * factor);
  // Example: 1 ms scaled by 0.3 rounds to 0 and becomes 1. The upper clamp keeps any product
  // within uint32_t.
  if (scaled < 1.0) return 1;
  if (scaled > 4.0e9) return 4000000000u;
  return static_cast<uint32_t>(scaled);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

TOrvalisTimings TOrvalisTimings::Scaled(double factor) const {
  TOrvalisTimings t = *this;
  // Only the listed fields are scaled; every other field keeps the copied value.
  for (uint32_t* ms : {&t.connectTimeoutMs, &t.reconnectWaitMs, &t.keepAliveMs, &t.silenceMs, &t.sendSettleMs,
                       &t.stalledTransferMs, &t.waitDialogPollMs, &t.learnTimeoutMs, &t.keyCheckUiIntervalMs})
    *ms = ScaleMs(*ms, factor);
  return t;
}

std::optional<ByteString> ParseRelayKeyHex(std::string_view hex) {
  // Exactly 32 hex digits, in either case, give a 16-byte key, the first digit of each pair being
  // the high nibble. Any other length or any non-hex character gives nullopt.
  if (hex.size() != 32) return std::nullopt;
  ByteString key;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexDigit(hex[i]), low = HexDigit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    key.push_back(static_cast<char>(high << 4 | low));
  }
  return key;
}

}  // namespace orv
