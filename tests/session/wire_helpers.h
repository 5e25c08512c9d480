#pragma once
// Reading relay messages out of captured bytes, and building the service's messages, for the tests.
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "relay/relay_codec.h"

namespace orv::test {

struct WireMessage {
  uint8_t type = 0;
  ByteString payload;
};

// Reads from a string, consuming what it reads.
class StringIo : public RelayStreamIo {
 public:
  explicit StringIo(std::string& bytes) : bytes_(bytes) {}
  void ReadExactly(uint8_t* into, size_t count) override {
    if (bytes_.size() < count) throw std::runtime_error("end of captured bytes");
    std::memcpy(into, bytes_.data(), count);
    bytes_.erase(0, count);
  }
  void WriteAll(const uint8_t* bytes, size_t count) override {
    bytes_.append(reinterpret_cast<const char*>(bytes), count);
  }

 private:
  std::string& bytes_;
};

// The first whole message of `stream` (removed from it), deciphered under `key`.
inline WireMessage TakeMessage(std::string& stream, const ByteString& key) {
  StringIo io(stream);
  TRelayMessageHeader header;
  WireMessage m;
  ReadRelayMessage(nullptr, io, key, header, m.payload);
  m.type = header.MsgType;
  return m;
}

// Length of the first whole message on the wire at the start of `raw`; nothing while incomplete.
inline std::optional<size_t> WholeMessageLength(const std::string& raw) {
  size_t at = 0;
  for (;;) {
    if (raw.size() - at < 2) return std::nullopt;
    const auto h = static_cast<uint16_t>(static_cast<uint8_t>(raw[at]) << 8 | static_cast<uint8_t>(raw[at + 1]));
    const size_t n = h & 0x3FF;
    if (raw.size() - at - 2 < n) return std::nullopt;
    at += 2 + n;
    if (!(h & 0x8000)) return at;
  }
}

inline ByteString Encode(uint8_t type, const ByteString& payload, const ByteString& key) {
  std::string out;
  StringIo io(out);
  WriteRelayMessage(nullptr, io, type, payload, key);
  return out;
}

inline ByteString BigEndian16(size_t value) {
  return ByteString{static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)};
}

inline ByteString ShortText(const ByteString& text) { return BigEndian16(text.size()) + text; }

// 05 02, the web parameters, connected flag, channel state, close reason and extended text.
inline ByteString DatasourceStatus(const ByteString& params, uint8_t connected, uint8_t state, uint8_t reason,
                                   const ByteString& extended) {
  return ByteString("\x05\x02", 2) + ShortText(params) + static_cast<char>(connected) + static_cast<char>(state) +
         static_cast<char>(reason) + ShortText(extended);
}

}  // namespace orv::test
