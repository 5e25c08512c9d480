#pragma once
// The event log: a process-wide list of timestamped lines that any thread may add to, kept only
// while the traffic monitor is open. The monitor window takes the pending lines in batches.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/connection.h"

namespace orv {

// Lines are kept only while set; false at start.
extern std::atomic<bool> LogEnabled;
// Window of the traffic monitor; receives WM_LOG_PENDING when a kept line finds no others pending.
extern std::atomic<uint32_t> TrafficMonitorHandle;

// Most lines kept pending; beyond it the oldest go, and the next take starts with a line saying how
// many went.
constexpr size_t kMaxPendingLogLines = 20000;

// Adds one line for the whole process. Any thread; never throws.
void WriteLog(std::string_view message) noexcept;

// Adds one line with the slot's prefix ("Tunnel 1 port CNCB0 "); with no slot, no prefix.
// Any thread; never throws.
void WriteConnectionLog(const TConnection* slot, std::string_view message) noexcept;
inline void WriteConnectionLog(const PConnectionInfo& slot, std::string_view message) noexcept {
  WriteConnectionLog(slot.get(), message);
}

// The prefix WriteConnectionLog puts before a slot's message.
std::string ConnectionLogPrefix(const TConnection& slot);

// "YYYY-MM-DD hh:nn:ss.zzz " for a point in local time given as milliseconds since the epoch.
std::string FormatLogTimestamp(int64_t unixMillis);

// Takes every pending line as one text (lines separated by line breaks) and clears the list.
// Lines dropped by the bound since the last take are reported in one line at the front.
std::string TakePendingLogText();

// The monitor's batching rule, over the memo's lines: trims `text` of leading and trailing characters
// with codes up to 32; if anything remains, a memo of more than 1000 lines first loses its oldest 101,
// then the text's lines are appended. Returns false when the trimmed text was empty.
bool AppendLogBatch(std::vector<std::string>& memoLines, std::string_view text);

// Hex text of bytes: two upper-case digits a byte, no separators.
std::string HexText(std::string_view bytes);
void AppendHex(std::string& out, std::string_view bytes);

}  // namespace orv
