#pragma once
// The system's 32-bit millisecond tick counter. Elapsed time is always the unsigned difference of two
// readings, so a wrap of the counter does no harm.
#include <cstdint>

namespace orv {

using TickSource = uint32_t (*)();

// Current tick count in milliseconds (monotonic; wraps at 2^32).
uint32_t GetTickMs() noexcept;

// Milliseconds from `stamp` to `now`, correct across a wrap of the counter.
constexpr uint32_t TicksSince(uint32_t stamp, uint32_t now) noexcept { return now - stamp; }

// As TicksSince, for a stamp that another thread may have taken a moment after `now` was read: such a
// stamp counts as no time rather than as a wrapped-around eternity.
constexpr uint32_t ElapsedSince(uint32_t stamp, uint32_t now) noexcept {
  const uint32_t since = TicksSince(stamp, now);
  return since >= 0x80000000u ? 0 : since;
}

// Replaces the clock (tests); nullptr restores the system clock.
void SetTickSource(TickSource source) noexcept;

}  // namespace orv
