#pragma once
// The parser of the status escapes that the virtual null-modem driver inserts into the received data:
// it strips them, hands the remaining data bytes to the data handler and reports the settings of the
// application's side (open, baud rate, data bits, parity, stop bits) to the settings handler.
// The state carries over from one chunk to the next, so an escape split across two reads is parsed.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/byte_string.h"

namespace orv {

class TC0cCport;

// Data bytes read from the port: Count is exactly BinaryString.size().
using TC0cRxCharEvent = std::function<void(TC0cCport* Sender, int32_t Count, const ByteString& BinaryString)>;
// Settings of the application's side of the pair.
using TCommunicationPropsChangedEvent = std::function<void(TC0cCport* sender, bool PortOpened, int32_t Speed,
                                                           int32_t DataBits, int32_t Parity, int32_t StopBits)>;

using LsrMstEscapeData = std::array<uint8_t, 5>;  // the first four bytes take a baud-rate payload

struct LsrMstEscape {
  int32_t fOtherPortOpened = -1;  // -1 unknown, 0 closed, 1 open
  int32_t fOtherPortSpeed = -1;
  int32_t fOtherPortDataBits = -1;
  int32_t fOtherPortParity = -1;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
  int32_t fOtherPortStopBits = -1;  // 0 one, 1 one and a half, 2 two
  TC0cCport* fPort = nullptr;
  TCommunicationPropsChangedEvent fC0cOnCommunicationPropsChangedEvent;
  TC0cRxCharEvent fC0cOnRxCharEvent;
  uint8_t escapeChar = 0x61;
  int32_t state = 0;  // 0 plain data, 1 escape byte seen, 2 inside an escape
  uint8_t code = 0;
  int32_t subState = 0;  // position inside the escape; 0 is the code byte
  LsrMstEscapeData data{};
  ByteString out;  // the data of the chunk being parsed; kept for its room, so a steady flow does not allocate
};

// Binds the record to `port` and its handlers, forgets every setting and starts at plain data.
void InitLsrMstEscape(LsrMstEscape& escape, TC0cCport* port, TCommunicationPropsChangedEvent onPropsChanged,
                      TC0cRxCharEvent onRxChar);

// Back to plain data; `code` and `data` keep their values.
void ResetLsrMstEscape(LsrMstEscape& escape);

// Parses one chunk. Afterwards calls the settings handler at most once (when a setting changed in the
// chunk and all five are known), then the data handler at most once (when the chunk held data).
// Exceptions of the handlers propagate.
void ParseLsrMstEscape(LsrMstEscape& escape, const uint8_t* bytes, size_t n);

}  // namespace orv
