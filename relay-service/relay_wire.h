#pragma once
// The relay service's side of the wire: finding whole messages in a byte stream, enciphering and
// deciphering them with the codec, and the payloads the service builds or takes apart.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/connection.h"

namespace orv {

// Raw bytes an unfinished message may occupy before the peer is judged to be flooding: the largest
// body plus the headers of far more fragments than an honest writer ever uses.
constexpr size_t kMaxPendingRaw = 65535 + 2 * 512;

enum class ScanResult { Complete, Incomplete, Oversize };

// Looks for the first whole message at the start of `buffer`; on Complete, `length` is its size on the
// wire. Oversize: its fragments add up to more than 65535 body bytes.
ScanResult ScanRelayMessage(std::string_view buffer, size_t& length);

// One whole message as it goes on the wire (fragments and headers), enciphered under `key`.
ByteString EncodeRelayMessage(uint8_t type, const ByteString& payload, const ByteString& key);

// Deciphers the whole message `wire` (as found by ScanRelayMessage). Throws on undecipherable data.
void DecodeRelayMessage(std::string_view wire, const ByteString& key, uint8_t& type, ByteString& payload);

// Hands every whole message at the front of `input`, deciphered under `key` (read anew for each), to
// `handle`, which returns false once the connection is gone; what was handled leaves `input`. Returns why
// the stream is bad input (too long a message or unfinished part, an undecipherable message), or nullopt.
std::optional<std::string> TakeRelayMessages(
    ByteString& input, const ByteString& key,
    const std::function<bool(uint8_t type, const ByteString& payload)>& handle);

// --- Payloads -------------------------------------------------------------------------------------

struct TunnelDescription {
  uint8_t TunnelId = 0;
  uint8_t TunnelLocalInterfaceId = 0;
  ByteString TunnelName, TunnelDesc, TunnelDefParamsStr, TunnelParamsDesc;  // single-byte texts
};

struct RedirectTarget {
  ByteString server;  // single-byte text
  uint16_t validitySeconds = 0;
  std::optional<uint16_t> length;  // written instead of the text's length when given
};

struct DatasourceStatus {
  ByteString webParams;  // single-byte text
  bool connectedToServer = false;
  uint8_t channelState = 0;  // TDatasourceChannelState ordinal
  uint8_t closeReason = 0;   // TDatasourceCloseReason ordinal
  ByteString extended;       // single-byte text
};

struct AuthorizationRequest {
  uint16_t crc = 0;           // as sent: low byte first on the wire
  uint8_t keyLengthByte = 0;  // the low 8 bits of the key length, as sent
  ByteString tunnelKey;
  ByteString version;
};

// 0x00, the 8-byte challenge, the 16-byte session key.
ByteString HelloPayload(const ByteString& challenge, const ByteString& sessionKey);

// Takes an authorization request apart. A key of 256 characters or more carries only the low 8 bits
// of its length, so the real length is the one that makes the rest of the layout fit. nullopt when no
// length does.
std::optional<AuthorizationRequest> ParseAuthorizationRequest(std::string_view payload);

ByteString AcceptReply(const std::optional<TunnelDescription>& description);
ByteString RefuseReply(uint8_t verdict);
ByteString RedirectReply(const RedirectTarget& target);

ByteString DatasourceStatusPayload(const DatasourceStatus& status);
// 0x05 0x01 and the tunnel's bytes.
ByteString DataPayload(std::string_view bytes);

// --- Texts ----------------------------------------------------------------------------------------

// Hex digits (either case, even count, no separators) to bytes; throws std::invalid_argument.
ByteString ParseHex(std::string_view hex);

// The relay link's texts are single-byte Windows-1251; characters it lacks become '?'.
ByteString Utf8ToWindows1251(std::string_view utf8);

}  // namespace orv
