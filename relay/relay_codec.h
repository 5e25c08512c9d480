#pragma once
// The relay link's framing: a message (type 0..7 and a payload) is enciphered whole and cut into
// fragments of at most 1023 bytes, each behind a 2-byte big-endian header
//   bit 15 more | bits 13-14 zero | bits 10-12 type | bits 0-9 body length.
// Counters, traffic posts and traffic lines go to the slot's record when one is given.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "core/connection.h"

namespace orv {

// The two operations the codec needs from the session's TCP connection. Errors are exceptions and
// reach the codec's caller unchanged.
class RelayStreamIo {
 public:
  virtual ~RelayStreamIo() = default;
  // Blocks until exactly `count` bytes have arrived.
  virtual void ReadExactly(uint8_t* into, size_t count) = 0;
  // Writes all `count` bytes at once (unbuffered).
  virtual void WriteAll(const uint8_t* bytes, size_t count) = 0;
};

struct TRelayMessageHeader {
  uint16_t Length = 0;  // length of the deciphered payload on return
  uint8_t MsgType = 0;  // type bits of the last fragment read
};

constexpr size_t kMaxFragmentBody = 1023;
constexpr size_t kMaxMessageBody = 65535;

// The stream broke the framing (a message of more than 65535 bytes): the reader no longer knows where
// the next message begins, so the connection is of no further use.
class RelayFramingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads one whole message. A message whose fragments add up to more than 65535 bytes fails with a
// RelayFramingError before the failing fragment's body is read. A payload that deciphers to nothing is
// returned empty with Length 0.
void ReadRelayMessage(TConnection* connection, RelayStreamIo& io, const ByteString& key, TRelayMessageHeader& header,
                      ByteString& payload);

// Writes one message: EncryptBytes of the payload (nothing for an empty one) in fragments, all of them
// in one write; each fragment is counted in WritePacketNum and has its own traffic line.
void WriteRelayMessage(TConnection* connection, RelayStreamIo& io, uint8_t type, const ByteString& payload,
                       const ByteString& key);

// Writes `count` bytes of `bytes` from `offset` at once, then counts them.
void WriteRelayFragment(TConnection* connection, RelayStreamIo& io, const uint8_t* bytes, size_t offset, size_t count);

}  // namespace orv
