/*
 * Encodes and decodes the relay's wire messages and builds the control payloads the service sends.
 * ScanRelayMessage finds where one chunked message ends in a buffer, and TakeRelayMessages uses it
 * to split received bytes, decipher each message through the codec with BufferIo and pass it to a
 * handler. The reply builders lay out authorization replies, redirects and data payloads byte by
 * byte, with AppendShortString writing each text behind a 16-bit length. ParseAuthorizationRequest
 * recovers the tunnel key and version from a request whose key length is stored only as one byte.
 * ParseHex and Utf8ToWindows1251 convert configuration and display text.
 */
#include "relay-service/relay_wire.h"

#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>

#include "base/number_text.h"
#include "relay/relay_codec.h"
#include "relay/relay_messages.h"
#include "session/ansi_text.h"
#include "session/relay_control.h"

namespace orv {
namespace {

// The codec works on a stream; here the stream is a buffer already known to hold the whole message.
class BufferIo : public RelayStreamIo {
 public:
  explicit BufferIo(std::string_view input) : input_(input) {}
  void ReadExactly(uint8_t* into, size_t count) override {
    // Written as a subtraction because at_ never passes the input's size, so no sum can overflow.
    if (input_.size() - at_ < count) throw std::runtime_error("message cut short");
    std::memcpy(into, input_.data() + at_, count);
    at_ += count;
  }
  void WriteAll(const uint8_t* bytes, size_t count) override {
    output.append(reinterpret_cast<const char*>(bytes), count);
  }
  ByteString output;

 private:
  std::string_view input_;
  size_t at_ = 0;
};

uint8_t Byte(std::string_view bytes, size_t at) { return static_cast<uint8_t>(bytes[at]); }

void AppendWord(ByteString& out, uint16_t value) {
  // High byte first: 0x1234 is appended as 0x12 then 0x34.
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xFF));
}

// A 16-bit big-endian length and the text.
void AppendShortString(ByteString& out, const ByteString& text) {
  if (text.size() > 0xFFFF) throw std::invalid_argument("text longer than 65535 bytes");
  AppendWord(out, static_cast<uint16_t>(text.size()));
  out += text;
}

}  // namespace

ScanResult ScanRelayMessage(std::string_view buffer, size_t& length) {
  size_t at = 0, body = 0;
  while (at + 2 <= buffer.size()) {
    // Each chunk starts with a 16-bit header h whose low 10 bits give its length and whose top bit
    // says another chunk follows; other bits are not looked at here.
    const uint16_t h = ReadBigEndian16(buffer, at);
    const size_t n = h & 0x3FF;
    body += n;
    // The running size is checked before the chunk's bytes are known to be there, so an oversize
    // message is reported as soon as its header arrives.
    if (body > kMaxMessageBody) return ScanResult::Oversize;
    if (at + 2 + n > buffer.size()) break;
    at += 2 + n;
    // For 0x80 0x03, three bytes, 0x00 0x02 and two bytes: the first chunk continues, the second
    // ends the message, and length becomes 9.
    if ((h & 0x8000) == 0) {
      length = at;
      return ScanResult::Complete;
    }
  }
  // Reached when a chunk is cut short, or when the buffer ends right after a chunk that said more
  // would follow.
  return ScanResult::Incomplete;
}

ByteString EncodeRelayMessage(uint8_t type, const ByteString& payload, const ByteString& key) {
  BufferIo io({});
  WriteRelayMessage(nullptr, io, type, payload, key);
  return std::move(io.output);
}

void DecodeRelayMessage(std::string_view wire, const ByteString& key, uint8_t& type, ByteString& payload) {
  BufferIo io(wire);
  TRelayMessageHeader header;
  ReadRelayMessage(nullptr, io, key, header, payload);
  type = header.MsgType;
}
std::optional<std::string> TakeRelayMessages(ByteString& input, const ByteString& key,
                                             const std::function<bool(uint8_t, const ByteString&)>& handle) {
  size_t consumed = 0;
  for (;;) {
    const std::string_view rest = std::string_view(input).substr(consumed);
    size_t length = 0;
    const ScanResult scan = ScanRelayMessage(rest, length);
    if (scan == ScanResult::Oversize) return "message longer than 65535 bytes";
    if (scan == ScanResult::Incomplete) {
      // Bounds how much of an unfinished message is held while waiting for the rest.
      if (rest.size() > kMaxPendingRaw) return "unfinished message too long";
      break;
    }
    uint8_t type = 0;
    ByteString payload;
    try {
      DecodeRelayMessage(rest.substr(0, length), key, type, payload);
    } catch (const std::exception& e) {
      return std::string("undecipherable message: ") + e.what();
    }
    consumed += length;
    // A handler returning false stops the loop at once, and later messages in the buffer are not
    // handled.
    if (!handle(type, payload)) return std::nullopt;
  }
  // The handled messages are removed in one erase, leaving only the unfinished remainder for the
  // next call.
  input.erase(0, consumed);
  return std::nullopt;
}

ByteString HelloPayload(const ByteString& challenge, const ByteString& sessionKey) {
  if (challenge.size() != kHelloChallengeLength || sessionKey.size() != kHelloSessionKeyLength)
    throw std::invalid_argument("hello: bad challenge or key size");
  // One control byte, then the challenge, then the session key, each size checked above.
  return ByteString(1, static_cast<char>(kControlHello)) + challenge + sessionKey;
}

std::optional<AuthorizationRequest> ParseAuthorizationRequest(std::string_view payload) {
  // CRC (2), 0x00, four 0x00, K, key, 0x00 0x00, V, version, 0x00: 12 bytes besides the two texts.
  if (payload.size() < 12) return std::nullopt;
  for (size_t at = 2; at < 7; ++at)
    if (payload[at] != '\0') return std::nullopt;
  if (payload.back() != '\0') return std::nullopt;
  AuthorizationRequest request;
  // The CRC is stored low byte first.
  request.crc = static_cast<uint16_t>(Byte(payload, 0) | Byte(payload, 1) << 8);
  request.keyLengthByte = Byte(payload, 7);
  // The byte at 7 holds only the key length's low 8 bits, so lengths of that byte plus 0, 256, 512
  // and so on are tried in turn. For byte 5 and a 20-byte payload, length 5 puts zeros at 13 and
  // 14, and a version length of 3 at 15 fits, since 12 + 5 + 3 = 20. The loop condition keeps
  // after + 2 inside the payload.
  for (size_t keyLength = request.keyLengthByte; 12 + keyLength <= payload.size(); keyLength += 256) {
    const size_t after = 8 + keyLength;
    if (payload[after] != '\0' || payload[after + 1] != '\0') continue;
    const size_t versionLength = Byte(payload, after + 2);
    if (12 + keyLength + versionLength != payload.size()) continue;
    request.tunnelKey = ByteString(payload.substr(8, keyLength));
    request.version = ByteString(payload.substr(after + 3, versionLength));
    return request;
  }
  return std::nullopt;
}

ByteString AcceptReply(const std::optional<TunnelDescription>& description) {
  ByteString reply{static_cast<char>(kControlAuthorizationReply), static_cast<char>(kAuthorizationAccepted)};
  if (!description) return reply;
  reply.push_back(static_cast<char>(kReplyTunnelDescription));
  // Only the low byte of each id is written.
  reply.push_back(static_cast<char>(description->TunnelId));
  reply.push_back(static_cast<char>(description->TunnelLocalInterfaceId));
  AppendShortString(reply, description->TunnelName);
  AppendShortString(reply, description->TunnelDesc);
  AppendShortString(reply, description->TunnelDefParamsStr);
  AppendShortString(reply, description->TunnelParamsDesc);
  return reply;
}

ByteString RefuseReply(uint8_t verdict) {
  if (verdict == kAuthorizationAccepted) throw std::invalid_argument("a refusal cannot carry the verdict 0x01");
  return ByteString{static_cast<char>(kControlAuthorizationReply), static_cast<char>(verdict)};
}

ByteString RedirectReply(const RedirectTarget& target) {
  ByteString reply{static_cast<char>(kControlAuthorizationReply), static_cast<char>(kAuthorizationAccepted),
                   static_cast<char>(kReplyRedirect)};
  // A given length is written as it is, without being checked against the server text.
  if (target.length) {
    AppendWord(reply, *target.length);
    reply += target.server;
  } else {
    AppendShortString(reply, target.server);
  }
  AppendWord(reply, target.validitySeconds);
  return reply;
}

ByteString DatasourceStatusPayload(const DatasourceStatus& status) {
  ByteString payload(kDataSettingsPrefix);
  AppendShortString(payload, status.webParams);
  payload.push_back(status.connectedToServer ? '\x01' : '\x00');
  payload.push_back(static_cast<char>(status.channelState));
  payload.push_back(static_cast<char>(status.closeReason));
  AppendShortString(payload, status.extended);
  return payload;
}

ByteString DataPayload(std::string_view bytes) {
  ByteString payload(kDataBytesPrefix);
  payload.append(bytes);
  return payload;
}

ByteString ParseHex(std::string_view hex) {
  // Odd length is refused before any digit is looked at.
  if (hex.size() % 2 != 0) throw std::invalid_argument("hex text of odd length");
  std::optional<ByteString> bytes = ParseHexBytes(hex);
  if (!bytes) throw std::invalid_argument("not a hex digit in \"" + std::string(hex) + "\"");
  return std::move(*bytes);
}

ByteString Utf8ToWindows1251(std::string_view utf8) {
  // The UTF-8 form of every upper-half byte, from the decoder the session uses on these texts.
  static const std::map<std::string, char, std::less<>> kUpperHalf = [] {
    std::map<std::string, char, std::less<>> bytes;
    // Built once, on first use, by running each upper-half byte through the decoder and keying the
    // map by its output.
    for (int b = 0x80; b <= 0xFF; ++b) {
      const char c = static_cast<char>(b);
      bytes.emplace(AnsiToUtf8(std::string_view(&c, 1)), c);
    }
    return bytes;
  }();
  ByteString out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const uint8_t lead = Byte(utf8, i);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // The lead byte gives the expected sequence length, e.g. 0xD0 expects 2; only continuation
    // bytes actually present are taken, so a sequence cut by the end or by a non-continuation byte
    // is looked up as far as it goes.
    const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    size_t taken = 1;
    while (taken < length && i + taken < utf8.size() && (Byte(utf8, i + taken) & 0xC0) == 0x80) ++taken;
    // Characters the code page lacks, stray continuation bytes and cut sequences all become '?'.
    const auto found = kUpperHalf.find(utf8.substr(i, taken));
    // Each input sequence yields exactly one output byte, so the output is never longer than the
    // input and the reserve is enough.
    out.push_back(found == kUpperHalf.end() ? '?' : found->second);
    i += taken;
  }
  return out;
}

}  // namespace orv
