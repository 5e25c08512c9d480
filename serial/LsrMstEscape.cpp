/*
 * Parses each chunk read from the port with a state machine kept in the LsrMstEscape record, so
 * parsing resumes where the previous chunk stopped. Plain runs are copied into the record's out
 * buffer. An escape byte moves to state 1, the next byte becomes the code, and HandleEscapeByte
 * consumes the code's payload bytes by subState. Settings gathered from escapes are reported only
 * once all five are known, and this happens before that chunk's data is delivered.
 */
#include "serial/LsrMstEscape.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "core/trafficMonU.h"
#include "serial/c0c_requests.h"

namespace orv {
namespace {

template <typename... Args>
void LogEscape(const char* format, Args... args) {
  // Checked before formatting so a disabled log costs no snprintf; lines longer than 63 characters
  // are cut short.
  if (!LogEnabled.load(std::memory_order_relaxed)) return;  // skip the formatting too
  char line[64];
  std::snprintf(line, sizeof line, format, args...);
  WriteLog(line);
}

// A baud rate that does not fit the signed speed field is no setting we can report.
constexpr uint32_t kFirstInvalidSpeed = 0x80000000u;

}  // namespace

void ResetLsrMstEscape(LsrMstEscape& escape) {
  escape.state = 0;
  escape.subState = 0;
}

void InitLsrMstEscape(LsrMstEscape& escape, TC0cCport* port, TCommunicationPropsChangedEvent onPropsChanged,
                      TC0cRxCharEvent onRxChar) {
  escape.fPort = port;
  escape.fC0cOnCommunicationPropsChangedEvent = std::move(onPropsChanged);
  escape.fC0cOnRxCharEvent = std::move(onRxChar);
  escape.escapeChar = c0c::kEscapeChar;
  // Every setting starts at -1 (unknown), which holds back the settings report until all five have
  // arrived.
  escape.fOtherPortOpened = -1;
  escape.fOtherPortSpeed = -1;
  escape.fOtherPortDataBits = -1;
  escape.fOtherPortParity = -1;
  escape.fOtherPortStopBits = -1;
  ResetLsrMstEscape(escape);
}

namespace {

// One byte inside an escape (state 2). Returns true when a setting changed.
bool HandleEscapeByte(LsrMstEscape& e, uint8_t b, ByteString& out) {
  if (e.subState == 0) {  // the code byte itself
    switch (e.code) {
      case c0c::SERIAL_LSRMST_ESCAPE:
        // An escape byte followed by code 0 stands for one literal escape byte in the data.
        out.push_back(static_cast<char>(e.escapeChar));
        ResetLsrMstEscape(e);
        return false;
      case c0c::SERIAL_LSRMST_LSR_DATA:
      case c0c::SERIAL_LSRMST_LSR_NODATA:
      case c0c::SERIAL_LSRMST_MST:
      case c0c::C0CE_INSERT_RBR:
      case c0c::C0CE_INSERT_RLC:
        // These codes carry payload bytes; subState 1 means the first payload byte comes next.
        e.subState = 1;
        return false;
      default:
        // An unknown code ends at its code byte, so the bytes after it are parsed as plain data
        // again.
        LogEscape("<SERIAL_LSRMST_%d subState=%d>", static_cast<int>(e.code), 0);
        ResetLsrMstEscape(e);
        return false;
    }
  }
  switch (e.code) {
    case c0c::SERIAL_LSRMST_LSR_DATA:
      if (e.subState == 1) {
        LogEscape("<LSR=0x%02X/", static_cast<unsigned>(b));
        e.subState = 2;
      } else {
        LogEscape("DATA=0x%02X>", static_cast<unsigned>(b));
        ResetLsrMstEscape(e);
      }
      return false;
    case c0c::SERIAL_LSRMST_LSR_NODATA:
      LogEscape("<LSR=0x%02X>", static_cast<unsigned>(b));
      ResetLsrMstEscape(e);
      return false;
    case c0c::SERIAL_LSRMST_MST:
      LogEscape("<MST=0x%02X>", static_cast<unsigned>(b));
      ResetLsrMstEscape(e);
      // Any state bit from CTS up (b >= 0x10) counts as open; a byte with only delta bits, such as
      // 0x01, means closed.
      e.fOtherPortOpened = b >= c0c::kMstCts ? 1 : 0;
      return true;
    case c0c::C0CE_INSERT_RBR: {
      // subStates 1 to 4 fill data[0..3] with the little-endian speed; for example, bytes 0x80
      // 0x25 0x00 0x00 give 9600.
      e.data[static_cast<size_t>(e.subState - 1)] = b;
      if (e.subState < 4) {
        ++e.subState;
        return false;
      }
      const uint32_t speed = c0c::GetLe32(e.data.data());
      ResetLsrMstEscape(e);
      // Such a value would turn negative in the signed speed field, and negative already means
      // unknown.
      if (speed >= kFirstInvalidSpeed) {
        LogEscape("<BaudRate=%u rejected>", static_cast<unsigned>(speed));
        return false;
      }
      e.fOtherPortSpeed = static_cast<int32_t>(speed);
      LogEscape("<BaudRate=%d>", static_cast<int>(e.fOtherPortSpeed));
      return true;
    }
    case c0c::C0CE_INSERT_RLC:
      if (e.subState == 1) {
        e.fOtherPortDataBits = b;
        LogEscape("<ByteSize=%d ", static_cast<int>(b));
        e.subState = 2;
      } else if (e.subState == 2) {
        e.fOtherPortParity = b;
        LogEscape("Parity=%d ", static_cast<int>(b));
        e.subState = 3;
      } else {
        e.fOtherPortStopBits = b;
        LogEscape("StopBits=%d>", static_cast<int>(b));
        ResetLsrMstEscape(e);
      }
      // Each of the three RLC bytes counts as a change, not only the last.
      return true;
    default:  // not reached: unknown codes end at their code byte
      ResetLsrMstEscape(e);
      return false;
  }
}

}  // namespace

void ParseLsrMstEscape(LsrMstEscape& escape, const uint8_t* bytes, size_t n) {
  ByteString& out = escape.out;
  // Clearing keeps the buffer's capacity for the next chunk.
  out.clear();
  bool changed = false;
  size_t i = 0;
  while (i < n) {
    if (escape.state == 0) {
      // Plain data runs are copied whole up to the next escape byte.
      const void* hit = std::memchr(bytes + i, escape.escapeChar, n - i);
      const size_t end = hit ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - bytes) : n;
      out.append(reinterpret_cast<const char*>(bytes + i), end - i);
      i = end;
      if (i < n) {
        escape.state = 1;
        // The escape byte itself is dropped; if it ends the chunk, state 1 carries over to the
        // next call.
        ++i;
      }
      continue;
    }
    const uint8_t b = bytes[i++];
    // The code byte is stored here, then handled by HandleEscapeByte at subState 0.
    if (escape.state == 1) {
      escape.code = b;
      escape.state = 2;
    }
    changed |= HandleEscapeByte(escape, b, out);
  }

  // Handlers run only after the whole chunk is parsed, so a chunk produces at most one settings
  // call and one data call.
  if (changed && escape.fOtherPortOpened >= 0 && escape.fOtherPortSpeed >= 0 && escape.fOtherPortDataBits >= 0 &&
      escape.fOtherPortParity >= 0 && escape.fOtherPortStopBits >= 0 && escape.fC0cOnCommunicationPropsChangedEvent)
    escape.fC0cOnCommunicationPropsChangedEvent(escape.fPort, escape.fOtherPortOpened == 1, escape.fOtherPortSpeed,
                                                escape.fOtherPortDataBits, escape.fOtherPortParity,
                                                escape.fOtherPortStopBits);
  if (!out.empty() && escape.fC0cOnRxCharEvent)
    escape.fC0cOnRxCharEvent(escape.fPort, static_cast<int32_t>(out.size()), out);
}

}  // namespace orv
