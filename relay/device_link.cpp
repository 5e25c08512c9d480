/*
 * Parses and builds the device listener's wire formats: the first line that names a device, and
 * the kind/length/payload frames the agent speaks after it. ScanDeviceHello and ScanDeviceFrame
 * look only at the start of a buffer and answer Complete with the consumed length, Incomplete, or
 * Invalid. A caller can therefore keep appending received bytes and scan again.
 */
#include "relay/device_link.h"

namespace orv {

bool ValidDeviceIdentity(std::string_view identity) {
  if (identity.empty() || identity.size() > kMaxIdentityLength) return false;
  for (const char c : identity)
    if (c < '!' || c > '~') return false;
  return true;
}

HelloScan ScanDeviceHello(std::string_view input, DeviceHello& hello, size_t& length) {
  // The longest line: identity, blank, mark, CR LF.
  constexpr size_t kLongest = kMaxIdentityLength + 1 + kDeviceAgentMark.size() + 2;
  const size_t end = input.find_first_of("\r\n");
  // Without a line end, a buffer of more than kLongest bytes can never become a valid line, so it
  // is refused rather than awaited.
  if (end == std::string_view::npos) return input.size() > kLongest ? HelloScan::Invalid : HelloScan::Incomplete;
  // `end` is the line's length without its end, and kLongest - 2 removes the CR LF from the limit.
  if (end > kLongest - 2) return HelloScan::Invalid;
  size_t lineEnd = end + 1;
  if (input[end] == '\r') {
    if (lineEnd == input.size()) return HelloScan::Incomplete;  // an LF may still follow
    // A CR followed by any other byte ends the line by itself, and that byte is left for what
    // follows.
    if (input[lineEnd] == '\n') ++lineEnd;
  }
  const std::string_view line = input.substr(0, end);
  const size_t blank = line.find(' ');
  const std::string_view identity = line.substr(0, blank);
  // A leading blank leaves an empty identity, which is Invalid.
  if (!ValidDeviceIdentity(identity)) return HelloScan::Invalid;
  bool agent = false;
  if (blank != std::string_view::npos) {
    // Everything after the first blank must equal the mark exactly, so a trailing blank or any
    // other word is Invalid.
    if (line.substr(blank + 1) != kDeviceAgentMark) return HelloScan::Invalid;
    agent = true;
  }
  hello.identity = std::string(identity);
  hello.agent = agent;
  length = lineEnd;
  return HelloScan::Complete;
}

std::string DeviceAgentHello(std::string_view identity) {
  std::string line(identity);
  line += ' ';
  line += kDeviceAgentMark;
  line += "\r\n";
  return line;
}

std::string EncodeDeviceFrame(DeviceFrameKind kind, std::string_view payload) {
  std::string frame;
  frame.reserve(kDeviceFrameHeader + payload.size());
  frame.push_back(static_cast<char>(kind));
  frame.push_back(static_cast<char>(payload.size() >> 8));
  frame.push_back(static_cast<char>(payload.size() & 0xFF));
  frame.append(payload);
  return frame;
}

FrameScan ScanDeviceFrame(std::string_view input, DeviceFrame& frame, size_t& length) {
  if (input.empty()) return FrameScan::Incomplete;
  const uint8_t kind = static_cast<uint8_t>(input[0]);
  // The kind is checked before the size, so a single bad first byte is enough to refuse the frame.
  if (kind < static_cast<uint8_t>(DeviceFrameKind::Data) || kind > static_cast<uint8_t>(DeviceFrameKind::KeepAlive))
    return FrameScan::Invalid;
  if (input.size() < kDeviceFrameHeader) return FrameScan::Incomplete;
  const size_t size = (size_t{static_cast<uint8_t>(input[1])} << 8) | static_cast<uint8_t>(input[2]);
  if (kind == static_cast<uint8_t>(DeviceFrameKind::KeepAlive) && size != 0) return FrameScan::Invalid;
  if (input.size() < kDeviceFrameHeader + size) return FrameScan::Incomplete;
  frame.kind = static_cast<DeviceFrameKind>(kind);
  // The payload view is only usable while the bytes of `input` stay in place.
  frame.payload = input.substr(kDeviceFrameHeader, size);
  length = kDeviceFrameHeader + size;
  return FrameScan::Complete;
}

}  // namespace orv
