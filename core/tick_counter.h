#pragma once
// The system's 32-bit millisecond tick counter. Elapsed time is always the unsigned difference of two
// readings, so a wrap of the counter does no harm.
#include <cstdint>

namespace orv {

using TickSource = uint32_t (*)();

// Current tick count in milliseconds (monotonic; wraps at 2^32).
uint32_t GetTickMs() noexcept;

// Milliseconds from `stamp` to `now`, correct across a wrap of the counter. `now` must be read after
// `stamp`: a stamp read after the clock may be a moment younger than `now` and would count as ~49 days.
constexpr uint32_t TicksSince(uint32_t stamp, uint32_t now) noexcept { return now - stamp; }

// The value of a stamp that was never set. No reading is ever stored as it (see StampOf).
constexpr uint32_t kNeverStamped = 0;

// `now` as a stamp: a reading of 0 is stored one millisecond early, so that 0 keeps meaning "never".
constexpr uint32_t StampOf(uint32_t now) noexcept { return now == kNeverStamped ? now - 1 : now; }

// As TicksSince for a stamp made by StampOf; a stamp that was never set counts as long ago.
constexpr uint32_t TicksSinceStamp(uint32_t stamp, uint32_t now) noexcept {
  return stamp == kNeverStamped ? UINT32_MAX : TicksSince(stamp, now);
}

// Replaces the clock (tests); nullptr restores the system clock.
void SetTickSource(TickSource source) noexcept;

}  // namespace orv
