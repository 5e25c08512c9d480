/*
 * Reads length-prefixed texts from relay payloads, throwing before the position moves when bytes
 * run short, and builds the authorization request answering a hello.
 */
#include "session/relay_control.h"

#include <stdexcept>

#include "session/ansi_text.h"

namespace orv {

ByteString ReadShortString(std::string_view payload, size_t& position) {
  if (position > payload.size() || payload.size() - position < 2)
    throw std::runtime_error("Communication error. Text length missing");
  const size_t length = ReadBigEndian16(payload, position);
  // The check above makes size minus position at least 2, so this cannot wrap; with 5 bytes left,
  // a length of 4 throws.
  if (payload.size() - position - 2 < length) throw std::runtime_error("Communication error. Text too short");
  ByteString text(payload.substr(position + 2, length));
  position += 2 + length;
  return text;
}

ByteString BuildAuthorizationRequest(uint16_t challengeCrc, std::string_view tunnelKeyUtf8,
                                     std::string_view versionText) {
  const ByteString key = LowBytesOfCharacters(tunnelKeyUtf8);
  ByteString request;
  // Twelve fixed bytes: two of CRC, five zeros, the key count, two zeros, the version count and
  // the closing zero.
  request.reserve(12 + key.size() + versionText.size());
  request.push_back(static_cast<char>(challengeCrc & 0xFF));
  request.push_back(static_cast<char>(challengeCrc >> 8));
  request.append(5, '\0');
  request.push_back(static_cast<char>(key.size() & 0xFF));
  request += key;
  request.append(2, '\0');
  request.push_back(static_cast<char>(versionText.size() & 0xFF));
  request += versionText;
  request.push_back('\0');
  return request;
}

}  // namespace orv
