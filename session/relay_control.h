#pragma once
// The layouts of the relay service's control messages that need no session: reading a length-prefixed
// text and building the authorization request.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/connection.h"

namespace orv {

// Big-endian 16-bit value at `at`; the caller has checked that two bytes are there.
inline uint16_t ReadBigEndian16(std::string_view bytes, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) << 8 | static_cast<uint8_t>(bytes[at + 1]));
}

// A text of a 16-bit big-endian length N and N bytes at `position`, which advances by 2 + N.
// Fails (std::runtime_error, position unchanged) when fewer than 2 + N bytes remain.
ByteString ReadShortString(std::string_view payload, size_t& position);

// The authorization request that answers a hello: the CRC of its challenge (low byte first), the
// tunnel key (its character count and one byte per character) and the version text.
ByteString BuildAuthorizationRequest(uint16_t challengeCrc, std::string_view tunnelKeyUtf8,
                                     std::string_view versionText);

}  // namespace orv
