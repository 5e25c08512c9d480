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

// Replaces the clock (tests); nullptr restores the system clock.
void SetTickSource(TickSource source) noexcept;

}  // namespace orv
