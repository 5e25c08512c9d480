/*
 * Gives the millisecond tick count from a replaceable function pointer, or from the steady clock
 * when none is set.
 */
#include "core/tick_counter.h"

#include <atomic>
#include <chrono>

namespace orv {
namespace {

uint32_t SystemTicks() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  // The cast keeps only the low 32 bits, so the count wraps after 2^32 ms, about 49 days.
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::atomic<TickSource> g_source{nullptr};

}  // namespace

uint32_t GetTickMs() noexcept {
  const TickSource source = g_source.load(std::memory_order_acquire);
  return source ? source() : SystemTicks();
}

void SetTickSource(TickSource source) noexcept { g_source.store(source, std::memory_order_release); }

}  // namespace orv
