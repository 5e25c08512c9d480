/*
 * Reads and writes relay messages over a RelayStreamIo. ReadRelayMessage gathers fragment bodies
 * until a header without the more bit, then deciphers them as one block with XXTEA.
 * WriteRelayMessage enciphers first, cuts the result into fragments and hands all of them to
 * WriteRelayFragment in one call. Both update the connection's counters and post traffic
 * notifications when a connection is given, and they write hex traffic lines while logging is on.
 */
#include "relay/relay_codec.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/notifications.h"
#include "core/tick_counter.h"
#include "core/trafficMonU.h"
#include "relay/XXTEA.h"

namespace orv {
namespace {

// Nothing is posted without a connection.
void Post(TConnection* connection, uint32_t message) {
  if (connection) PostNotification(connection->FrameHandle.load(), message);
}

// The read line: the first byte of the last fragment header, then the payload; a hello hides the
// session key it carries (payload bytes 9..24).
std::string ReadTrafficLine(const uint8_t lastHeader[2], uint8_t msgType, const ByteString& payload) {
  std::string line = "R ";
  const char* header = reinterpret_cast<const char*>(lastHeader);
  if (payload.empty()) {
    AppendHex(line, std::string_view(header, 2));
    return line;
  }
  AppendHex(line, std::string_view(header, 1));
  const bool hello = msgType == 0 && payload[0] == '\0';
  if (!hello) {
    AppendHex(line, payload);
    return line;
  }
  constexpr size_t kKeyFirst = 9, kKeyLast = 24;
  const std::string_view bytes(payload);
  AppendHex(line, bytes.substr(0, kKeyFirst));
  // Each hidden byte becomes two stars. A 12-byte hello has 3 key bytes and gets 6 stars; one of
  // 25 bytes or more gets 32.
  if (bytes.size() > kKeyFirst) line.append(2 * (std::min(bytes.size(), kKeyLast + 1) - kKeyFirst), '*');
  if (bytes.size() > kKeyLast + 1) AppendHex(line, bytes.substr(kKeyLast + 1));
  return line;
}

}  // namespace

void ReadRelayMessage(TConnection* connection, RelayStreamIo& io, const ByteString& key, TRelayMessageHeader& header,
                      ByteString& payload) {
  // Both outputs are reset first, so values from an earlier message never carry into this one.
  header = TRelayMessageHeader{};
  payload.clear();
  ByteString gathered;
  size_t total = 0;
  uint8_t lastHeader[2];
  bool more = true;
  while (more) {
    io.ReadExactly(lastHeader, 2);
    if (connection) connection->BytesRead.fetch_add(2);
    Post(connection, WM_SLOT_BYTES_READ);

    // Example: header bytes 0x94 0x05 give h = 0x9405, which means a 5-byte body, type 5, and the
    // more bit set.
    const uint16_t h = static_cast<uint16_t>(lastHeader[0] << 8 | lastHeader[1]);
    const size_t n = h & 0x3FF;
    total += n;
    // `total` includes this fragment. Sixty-four full fragments (65472 bytes) pass, and a 65th
    // fragment of more than 63 bytes fails.
    if (total > kMaxMessageBody) throw RelayFramingError("relay message longer than 65535 bytes");
    header.Length = static_cast<uint16_t>(total);
    // This is overwritten at every fragment, so the last fragment's type is the one returned.
    header.MsgType = static_cast<uint8_t>((h >> 10) & 7);
    if (n > 0) {
      const size_t at = gathered.size();
      gathered.resize(at + n);
      io.ReadExactly(reinterpret_cast<uint8_t*>(gathered.data() + at), n);
      if (connection) connection->BytesRead.fetch_add(static_cast<uint32_t>(n));
      Post(connection, WM_SLOT_BYTES_READ);
    }
    more = (h & 0x8000) != 0;
  }

  if (!gathered.empty()) payload = XXTEA::DecryptBytes(gathered, key);
  // Length reports the deciphered size, not the enciphered total gathered from the wire.
  header.Length = static_cast<uint16_t>(payload.size());

  if (LogEnabled.load(std::memory_order_relaxed))
    WriteConnectionLog(connection, ReadTrafficLine(lastHeader, header.MsgType, payload));
  if (connection) connection->ReadPacketNum.fetch_add(1);
}

void WriteRelayMessage(TConnection* connection, RelayStreamIo& io, uint8_t type, const ByteString& payload,
                       const ByteString& key) {
  if (type > 7) throw std::invalid_argument("relay message type out of range");
  const ByteString enciphered = payload.empty() ? ByteString() : XXTEA::EncryptBytes(payload, key);
  const size_t total = enciphered.size();
  // Example: 2500 enciphered bytes give 3 fragments of 1023, 1023 and 454 bytes. An empty payload
  // still sends one header-only fragment, because the do-while loop runs once.
  const size_t fragments = std::max<size_t>(1, (total + kMaxFragmentBody - 1) / kMaxFragmentBody);
  // The fragments go out in one write: a system call per 1023 bytes would cost more than the cipher.
  std::string wire;
  wire.reserve(total + 2 * fragments);
  size_t sent = 0;
  do {
    const size_t n = std::min(total - sent, kMaxFragmentBody);
    const uint16_t h = static_cast<uint16_t>(type * 1024 + n);
    // With type at most 7, h stays below 0x2000, leaving the high byte's top bit free for the more
    // flag. That flag is set on every fragment but the last.
    wire.push_back(static_cast<char>((h >> 8) | (sent + n < total ? 0x80 : 0)));
    wire.push_back(static_cast<char>(h & 0xFF));
    wire.append(enciphered, sent, n);
    sent += n;
  } while (sent < total);
  // Counts fragments, not messages.
  if (connection) connection->WritePacketNum.fetch_add(static_cast<int32_t>(fragments));
  WriteRelayFragment(connection, io, reinterpret_cast<const uint8_t*>(wire.data()), 0, wire.size());
  if (!LogEnabled.load(std::memory_order_relaxed)) return;
  // Steps one full wire fragment (header plus 1023 bytes) at a time, so each fragment gets its own
  // line; the last line may be shorter.
  for (size_t at = 0; at < wire.size(); at += 2 + kMaxFragmentBody)
    WriteConnectionLog(connection, "W " + HexText(std::string_view(wire).substr(at, 2 + kMaxFragmentBody)));
}

void WriteRelayFragment(TConnection* connection, RelayStreamIo& io, const uint8_t* bytes, size_t offset, size_t count) {
  io.WriteAll(bytes + offset, count);
  if (!connection) return;
  // When called from WriteRelayMessage, `count` includes the fragment headers.
  connection->BytesWritten.fetch_add(static_cast<uint32_t>(count));
  connection->LastDataSelfMillis.store(StampOf(GetTickMs()));
  PostNotification(connection->FrameHandle.load(), WM_SLOT_BYTES_WRITTEN);
}

}  // namespace orv
