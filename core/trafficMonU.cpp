/*
 * Gathers timestamped log lines from any thread into one bounded, mutex-guarded list and hands
 * them to the monitor window in batches. WriteLog stamps each line in local time and cuts the
 * oldest quarter when the list is full. It posts WM_LOG_PENDING only when it finds the list empty,
 * so the monitor gets one notice per batch. TakePendingLogText swaps the whole list out under the
 * lock and reports how many lines were cut. AppendLogBatch applies the monitor's trimming and
 * splitting rule to that text.
 */
#include "core/trafficMonU.h"

#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>

#include "core/notifications.h"

namespace orv {

std::atomic<bool> LogEnabled{false};
std::atomic<uint32_t> TrafficMonitorHandle{0};

namespace {

struct PendingLog {
  std::mutex LogLock;
  std::vector<std::string> PendingLogLines;
  size_t DroppedLines = 0;  // oldest lines cut by the bound since the monitor last took the list
};

// Never destroyed: workers may still log while the process is being torn down.
PendingLog& Pending() {
  static PendingLog* const log = new PendingLog;
  return *log;
}

std::tm LocalTime(std::time_t seconds) {
  // localtime_s and localtime_r fill the caller's struct rather than one shared buffer, so threads
  // logging at the same moment do not overwrite each other's fields.
  std::tm parts{};
#ifdef _WIN32
  localtime_s(&parts, &seconds);
#else
  localtime_r(&seconds, &parts);
#endif
  return parts;
}

}  // namespace

std::string FormatLogTimestamp(int64_t unixMillis) {
  int64_t seconds = unixMillis / 1000;
  int64_t millis = unixMillis % 1000;
  // Division truncates toward zero, so a time before the epoch leaves a negative remainder: -1 ms
  // gives seconds 0 and millis -1, which become seconds -1 and millis 999.
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  const std::tm t = LocalTime(static_cast<std::time_t>(seconds));
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(millis));
  return text;
}

void WriteLog(std::string_view message) noexcept {
  try {
    // Checked first, so a disabled log costs no formatting and no locking.
    if (!LogEnabled.load(std::memory_order_relaxed)) return;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    std::string line = FormatLogTimestamp(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    line += ": ";
    line += message;
    PendingLog& log = Pending();
    bool first = false;
    {
      std::lock_guard lock(log.LogLock);
      std::vector<std::string>& lines = log.PendingLogLines;
      // Whether the list was empty is read under the same lock that adds the line, so exactly one
      // writer sees it empty after each take.
      first = lines.empty();
      // A busy monitor takes nothing for a while: keep the newest lines, cutting the oldest in blocks.
      if (lines.size() >= kMaxPendingLogLines) {
        // With the limit of 20000, 5000 lines go at once, so the erase runs once per 5000 new
        // lines rather than on every line past the bound.
        const size_t cut = kMaxPendingLogLines / 4;
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(cut));
        log.DroppedLines += cut;
      }
      lines.push_back(std::move(line));
    }
    // One notification while lines are pending: the monitor takes them all at once.
    if (first) PostNotification(TrafficMonitorHandle.load(), WM_LOG_PENDING);
  } catch (...) {
    std::this_thread::yield();  // the line is lost; the caller carries on
  }
}

std::string ConnectionLogPrefix(const TConnection& slot) {
  std::string prefix;
  const PHubInfo hub = slot.Hub();
  // A slot with no hub gets no tunnel part, so its prefix starts with the blank before "port",
  // "server" or "tunnel".
  if (hub) prefix = "Tunnel " + std::to_string(hub->hubId.load());
  switch (slot.SlotType) {
    case stComPort:
      prefix += " port " + slot.PortName.Get();
      break;
    case stTCPServer: {
      // Counts the TCP-server slots in the hub's list up to and including this one, so the first
      // server is 1. A slot not in the list gets the count of all servers, and a slot with no hub
      // gets 0.
      int ordinal = 0;
      if (hub) {
        for (const PConnectionInfo& c : *hub->Connections.Get()) {
          if (c && c->SlotType == stTCPServer) ++ordinal;
          if (c.get() == &slot) break;
        }
      }
      prefix += " server " + std::to_string(ordinal);
      break;
    }
    case stTCPClient:
      prefix += " tunnel ";
      break;
  }
  // The trailing blank separates the prefix from the message.
  prefix += ' ';
  return prefix;
}

void WriteConnectionLog(const TConnection* slot, std::string_view message) noexcept {
  // Tested before the prefix is built, so a disabled log builds nothing.
  if (!LogEnabled.load(std::memory_order_relaxed)) return;
  try {
    if (!slot) return WriteLog(message);
    std::string line = ConnectionLogPrefix(*slot);
    line += message;
    WriteLog(line);
  } catch (const std::exception& e) {
    try {
      WriteLog(std::string(message) + " + Exception:" + e.what());
    } catch (...) {
    }
  } catch (...) {
  }
}

std::string TakePendingLogText() {
  std::vector<std::string> lines;
  size_t dropped = 0;
  {
    PendingLog& log = Pending();
    std::lock_guard lock(log.LogLock);
    // Swapping under the lock leaves the list empty, so the next WriteLog finds it empty and posts
    // a new notification.
    lines.swap(log.PendingLogLines);
    dropped = std::exchange(log.DroppedLines, 0);
  }
  std::string text;
  if (dropped > 0) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    text = FormatLogTimestamp(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    text += ": " + std::to_string(dropped) + " log lines dropped: the traffic monitor fell behind\n";
  }
  for (const std::string& line : lines) {
    text += line;
    text += '\n';
  }
  return text;
}

bool AppendLogBatch(std::vector<std::string>& memoLines, std::string_view text) {
  // Codes up to 32 cover the space and every control character, line breaks included.
  const auto blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (text.empty()) return false;

  constexpr size_t kMemoLimit = 1000;
  constexpr size_t kTrimCount = 101;
  // The trim runs once per batch and before appending, so the memo can pass 1000 lines by one
  // batch. For example, 1001 lines become 900 before the new lines go in.
  if (memoLines.size() > kMemoLimit) memoLines.erase(memoLines.begin(), memoLines.begin() + kTrimCount);

  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    // A text with no final break still yields its last line. Trimming has already removed any
    // trailing break, so no empty last line is added.
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Lines ending in CR LF lose the CR as well.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    memoLines.emplace_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

void AppendHex(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const size_t at = out.size();
  // Sized once to the final length so the loop writes in place: each byte takes two characters, so
  // 0x3C becomes "3C".
  out.resize(at + 2 * bytes.size());
  char* p = out.data() + at;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    *p++ = kDigits[b >> 4];
    *p++ = kDigits[b & 0x0F];
  }
}

std::string HexText(std::string_view bytes) {
  std::string out;
  AppendHex(out, bytes);
  return out;
}

}  // namespace orv
