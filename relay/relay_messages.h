#pragma once
// The relay link's message catalogue, as both ends speak it: the message types, the marker bytes that
// open a data message, the control codes and the layout of the hello.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orv {

// --- Message types (the type bits of a message header); the other types are unused ----------------
constexpr uint8_t kRelayControlMessage = 0;    // hello, authorization request and reply
constexpr uint8_t kRelayKeepAliveMessage = 2;  // its payload carries nothing
constexpr uint8_t kRelayDataMessage = 5;       // data, line settings and datasource status

// --- The first two bytes of a data message -------------------------------------------------------
constexpr uint8_t kDataMessageMarker = 0x05;   // byte 0 of every data message
constexpr uint8_t kDataBytesMarker = 0x01;     // byte 1: the tunnel's bytes follow
constexpr uint8_t kDataSettingsMarker = 0x02;  // byte 1: line settings text (or the datasource status)
// The markers as they open a payload.
constexpr std::string_view kDataBytesPrefix{"\x05\x01", 2};
constexpr std::string_view kDataSettingsPrefix{"\x05\x02", 2};
constexpr size_t kDataMarkerLength = 2;

// --- Control messages: byte 0 ----------------------------------------------------------------------
constexpr uint8_t kControlHello = 0x00;
constexpr uint8_t kControlAuthorizationReply = 0x01;
// Byte 1 of an authorization reply: this value accepts the key, every other one refuses it.
constexpr uint8_t kAuthorizationAccepted = 0x01;
// Byte 2 of an accepted reply, when present: what follows it.
constexpr uint8_t kReplyRedirect = 0x02;
constexpr uint8_t kReplyTunnelDescription = 0x04;

// --- The hello: its code, the challenge and the session key ----------------------------------------
constexpr size_t kHelloChallengeAt = 1, kHelloChallengeLength = 8;
constexpr size_t kHelloSessionKeyAt = 9, kHelloSessionKeyLength = 16;
constexpr size_t kHelloLength = kHelloSessionKeyAt + kHelloSessionKeyLength;

}  // namespace orv
