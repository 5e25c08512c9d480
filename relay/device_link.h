#pragma once
// What a device speaks to the relay service's device listener.
//
// Every device first names itself with one line: its identity (an IMEI or any identity text of
// 1..kMaxIdentityLength printable ASCII characters without blanks), then CR, LF or CR LF. A plain device
// (a GSM modem, a device gateway) then sends and receives its raw bytes. The device agent adds
// " orvalis-agent/1" after its identity and then speaks in frames both ways, so the line settings the
// desktop program sets can reach the real serial port:
//   kind (1 byte) | length (2 bytes, big-endian) | payload (length bytes)
// kinds: data (the tunnel's bytes), settings (the program's settings text, service to agent only) and
// keep-alive (empty; both sides send one every 30 s and give a silent peer up after 90 s).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv {

constexpr size_t kMaxIdentityLength = 64;
// The agent's mark after its identity on the first line.
constexpr std::string_view kDeviceAgentMark = "orvalis-agent/1";

enum class DeviceFrameKind : uint8_t { Data = 1, Settings = 2, KeepAlive = 3 };
constexpr size_t kDeviceFrameHeader = 3;
constexpr size_t kMaxDeviceFramePayload = 65535;

// Whether `identity` may name a device: 1..kMaxIdentityLength characters from '!' to '~'.
bool ValidDeviceIdentity(std::string_view identity);

struct DeviceHello {
  std::string identity;
  bool agent = false;  // the line carried kDeviceAgentMark: frames follow
};

enum class HelloScan { Complete, Incomplete, Invalid };

// Looks for the first line at the start of `input`. Complete: `hello` is filled and `length` is the
// line's size with its end (CR, LF or CR LF; a lone CR at the very end of `input` waits for a possible
// LF). Incomplete: no line end yet and no more than the longest line so far. Invalid: too long, an
// identity that is not valid, or a mark other than the agent's.
HelloScan ScanDeviceHello(std::string_view input, DeviceHello& hello, size_t& length);

// The first line the agent sends.
std::string DeviceAgentHello(std::string_view identity);

// One frame on the wire; `payload` must be at most kMaxDeviceFramePayload bytes.
std::string EncodeDeviceFrame(DeviceFrameKind kind, std::string_view payload);

struct DeviceFrame {
  DeviceFrameKind kind = DeviceFrameKind::Data;
  std::string_view payload;  // points into the scanned input
};

enum class FrameScan { Complete, Incomplete, Invalid };

// Looks for the first whole frame at the start of `input`; `length` is its size on the wire.
// Invalid: an unknown kind, or a keep-alive that carries bytes.
FrameScan ScanDeviceFrame(std::string_view input, DeviceFrame& frame, size_t& length);

}  // namespace orv
