#pragma once
// What the virtual null-modem driver and the port object say to each other: the device-control request
// that switches on status escapes in the received data, its buffers, and the escape codes. Used by the
// port object (the asking side) and by our Linux pair layer (the answering side).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace orv::c0c {

constexpr uint32_t IOCTL_SERIAL_LSRMST_INSERT = 0x001B007C;

// Escape codes that follow the escape byte in the received data.
constexpr uint8_t SERIAL_LSRMST_ESCAPE = 0;      // the escape byte itself was data
constexpr uint8_t SERIAL_LSRMST_LSR_DATA = 1;    // LSR, DATA
constexpr uint8_t SERIAL_LSRMST_LSR_NODATA = 2;  // LSR
constexpr uint8_t SERIAL_LSRMST_MST = 3;         // MST
constexpr uint8_t C0CE_INSERT_RBR = 16;          // baud rate, 4 bytes little-endian
constexpr uint8_t C0CE_INSERT_RLC = 17;          // byte size, parity, stop bits

constexpr uint8_t kEscapeChar = 0x61;

// Modem-status bits of an MST escape: the state bits say the other side is open.
constexpr uint8_t kMstDeltaMask = 0x0F;
constexpr uint8_t kMstCts = 0x10, kMstDsr = 0x20, kMstRi = 0x40, kMstDcd = 0x80;

// Insertion options.
constexpr uint32_t kInsertLsr = 0x00000001;
constexpr uint32_t kInsertMst = 0x00000002;
constexpr uint32_t kInsertRbr = 0x00000100;
constexpr uint32_t kInsertRlc = 0x00000200;
constexpr uint32_t kInsertReturnState = 0x01000000;  // current state comes back in the output buffer
constexpr uint32_t kInsertRxClear = 0x02000000;      // passed through when offered; nothing relies on it
constexpr uint32_t kWantedOptions = 0x03000303;
constexpr uint32_t kFallbackOptions = kInsertLsr | kInsertMst;
constexpr uint32_t kQueryCaps = 0xFFFFFFFF;

constexpr std::array<uint8_t, 4> kSignature{0x63, 0x30, 0x63, 0x00};  // "c0c"

using Request = std::array<uint8_t, 9>;
constexpr size_t kCapsReplySize = 8;

inline void PutLe32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint32_t GetLe32(const uint8_t* at) {
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

// A request buffer: the first byte, the signature, `options` little-endian.
inline Request MakeRequest(uint8_t first, uint32_t options) {
  Request r{};
  r[0] = first;
  std::copy(kSignature.begin(), kSignature.end(), r.begin() + 1);
  PutLe32(r.data() + 5, options);
  return r;
}

// The capability query: 0x00, the signature, 0xFFFFFFFF.
inline Request CapsQueryRequest() { return MakeRequest(0x00, kQueryCaps); }

// The insertion request: the escape byte, the signature, `options`.
inline Request InsertRequest(uint8_t escapeChar, uint32_t options) { return MakeRequest(escapeChar, options); }

// The capability mask of a query reply, if the reply has at least 8 bytes and starts with the signature.
inline std::optional<uint32_t> ParseCapsReply(const uint8_t* reply, size_t returned) {
  if (!reply || returned < kCapsReplySize) return std::nullopt;
  if (!std::equal(kSignature.begin(), kSignature.end(), reply)) return std::nullopt;
  return GetLe32(reply + 4);
}

// Bytes of current state the driver returns for `options` (0 unless kInsertReturnState is set).
inline uint32_t CurrentStateSize(uint32_t options) {
  if (!(options & kInsertReturnState)) return 0;
  uint32_t size = 0;
  if (options & kInsertLsr) size += 3;
  if (options & kInsertMst) size += 3;
  if (options & kInsertRbr) size += 6;
  if (options & kInsertRlc) size += 5;
  return size;
}

// A request as the driver sees it: the first byte (0 for a query, else the escape byte) and the
// options; nullopt when the buffer is not 9 bytes or lacks the signature.
struct DecodedRequest {
  uint8_t first = 0;
  uint32_t options = 0;
};
inline std::optional<DecodedRequest> DecodeRequest(const uint8_t* request, size_t size) {
  if (!request || size != Request{}.size()) return std::nullopt;
  if (!std::equal(kSignature.begin(), kSignature.end(), request + 1)) return std::nullopt;
  return DecodedRequest{request[0], GetLe32(request + 5)};
}

}  // namespace orv::c0c
