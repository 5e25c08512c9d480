/*
 * Tests the relay message codec against an in-memory stream. WriteRelayMessage enciphers a payload
 * with XXTEA under a key and cuts it into fragments, and ReadRelayMessage gathers them back. Each
 * fragment is a big-endian 16-bit header word followed by a body: bit 15 means more fragments
 * follow, bits 10-12 carry the type and the low 10 bits give the body length. The fixture hangs a
 * connection slot on a hub, so tests can also check the slot's byte and packet counters, the posts
 * to a recording sink, and the traffic lines written to the log. Bad framing throws
 * RelayFramingError, while the stream's own errors pass through unchanged.
 */
#include "relay/relay_codec.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/trafficMonU.h"
#include "relay/XXTEA.h"
#include "support/test_support.h"

namespace orv {
namespace {

// A 16-byte key, the size the cipher pads or cuts any key to.
const ByteString kKey = "0123456789abcdef";

// An in-memory stream: reads come from `input`, writes go to `output`.
class MemoryIo : public RelayStreamIo {
 public:
  void ReadExactly(uint8_t* into, size_t count) override {
    // Running out of input stands for a closed connection; readAt shows how far the reader
    // consumed.
    if (input.size() - readAt < count) throw std::runtime_error("connection closed");
    std::copy_n(input.data() + readAt, count, into);
    readAt += count;
  }
  void WriteAll(const uint8_t* bytes, size_t count) override {
    output.append(reinterpret_cast<const char*>(bytes), count);
    // Counting calls lets a test require that a whole message leaves in a single write.
    ++writes;
  }
  std::string input, output;
  size_t readAt = 0;
  int writes = 0;
};

class CodecTest : public ::testing::Test {
 protected:
  CodecTest() {
    // Log text left by earlier tests is drained before logging is enabled, so Lines() sees only
    // this test's output.
    TakePendingLogText();
    LogEnabled = true;
    // The sink's posts are counted by this handle, so it must match kSlotHandle.
    slot->FrameHandle = kSlotHandle;
  }
  ~CodecTest() override {
    LogEnabled = false;
    TakePendingLogText();
  }
  // Logged messages, timestamps and the slot prefix cut off.
  std::vector<std::string> Lines() {
    std::vector<std::string> memo;
    AppendLogBatch(memo, TakePendingLogText());
    // Everything up to and including the 9-character " tunnel  " marker is cut off.
    for (auto& line : memo) line = line.substr(line.find(" tunnel  ") + 9);
    return memo;
  }
  // Bodies of the fragments in `wire`, with their headers.
  static std::vector<std::pair<uint16_t, size_t>> Fragments(const std::string& wire) {
    std::vector<std::pair<uint16_t, size_t>> out;
    // Walks from header to header; at + 2 <= size stops at a lone trailing byte, and each step
    // skips the 2 header bytes plus the body length from the low 10 bits.
    for (size_t at = 0; at + 2 <= wire.size();) {
      const uint16_t h =
          static_cast<uint16_t>(static_cast<uint8_t>(wire[at]) << 8 | static_cast<uint8_t>(wire[at + 1]));
      out.emplace_back(h, h & 0x3FF);
      at += 2 + (h & 0x3FF);
    }
    return out;
  }

  static constexpr uint32_t kSlotHandle = 77;
  // The clock reads 5000, which is the value LastDataSelfMillis must record after a write.
  test::ManualClock clock{5000};
  test::RecordingSink sink;
  std::vector<PHubInfo> hubs;
  PHubInfo hub = NewHub(hubs, 1);
  // This relies on hub being declared above it, because members are initialised in declaration
  // order.
  PConnectionInfo slot = [this] {
    auto s = NewConnection(stTCPClient, hub, kSlotHandle);
    AppendSlot(*hub, s);
    return s;
  }();
  MemoryIo io;
};

TEST_F(CodecTest, EmptyMessageIsTwoBytes) {
  // Type 2 shifted to bit 10 gives the header word 0x0800 with no body, since an empty payload
  // enciphers to nothing.
  WriteRelayMessage(slot.get(), io, 2, "", kKey);
  EXPECT_EQ(HexText(io.output), "0800");
  io.input = io.output;
  // Header and payload start with junk to show that the reader overwrites both.
  TRelayMessageHeader header{99, 99};
  ByteString payload = "junk";
  ReadRelayMessage(slot.get(), io, kKey, header, payload);
  EXPECT_EQ(header.MsgType, 2);
  EXPECT_EQ(header.Length, 0);
  EXPECT_EQ(payload, "");
  EXPECT_EQ(Lines(), (std::vector<std::string>{"W 0800", "R 0800"}));
  EXPECT_EQ(sink.Count(kSlotHandle, WM_SLOT_BYTES_READ), 1) << "no post for an empty body";
}

struct FragmentCase {
  size_t plain;
  std::vector<size_t> bodies;
};

class FragmentTest : public CodecTest, public ::testing::WithParamInterface<FragmentCase> {};

TEST_P(FragmentTest, CutsAndGathers) {
  const FragmentCase& c = GetParam();
  ByteString payload(c.plain, '\0');
  // Byte i holds i * 7 mod 256, so fragments gathered in the wrong order would not round-trip.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  WriteRelayMessage(slot.get(), io, 5, payload, kKey);

  const auto fragments = Fragments(io.output);
  ASSERT_EQ(fragments.size(), c.bodies.size());
  size_t wire = 0;
  std::vector<std::string> lines;  // a traffic line per fragment, though they went out in one write
  for (size_t i = 0; i < fragments.size(); ++i) {
    const bool last = i + 1 == fragments.size();
    EXPECT_EQ(fragments[i].second, c.bodies[i]);
    // The more-flag is set on every fragment but the last.
    EXPECT_EQ(fragments[i].first & 0x8000, last ? 0 : 0x8000);
    EXPECT_EQ((fragments[i].first >> 10) & 7, 5);
    lines.push_back("W " + HexText(io.output.substr(wire, 2 + c.bodies[i])));
    wire += 2 + c.bodies[i];
  }
  EXPECT_EQ(io.output.size(), wire);
  EXPECT_EQ(Lines(), lines);
  EXPECT_EQ(io.writes, 1) << "every fragment of a message in one write";
  // Byte counters include the headers; on write there is one packet per fragment, on read one per
  // message.
  EXPECT_EQ(slot->BytesWritten, wire);
  EXPECT_EQ(slot->WritePacketNum, static_cast<int32_t>(c.bodies.size()));
  EXPECT_EQ(slot->LastDataSelfMillis, 5000u);
  EXPECT_EQ(sink.Count(kSlotHandle, WM_SLOT_BYTES_WRITTEN), 1);

  io.input = io.output;
  TRelayMessageHeader header;
  ByteString read;
  ReadRelayMessage(slot.get(), io, kKey, header, read);
  EXPECT_EQ(read, payload);
  EXPECT_EQ(header.Length, c.plain);
  EXPECT_EQ(header.MsgType, 5);
  EXPECT_EQ(slot->BytesRead, wire);
  EXPECT_EQ(slot->ReadPacketNum, 1);
  // Reading makes two posts per fragment, one for its header and one for its body.
  EXPECT_EQ(sink.Count(kSlotHandle, WM_SLOT_BYTES_READ), static_cast<int>(2 * c.bodies.size()));
}

// Cipher size is the plaintext rounded up to whole 4-byte words plus one length word. So 1013
// becomes 1020 and fits one body of at most 1023, while 1017 becomes 1024 and spills 1 byte into a
// second fragment. 65000 becomes 65004 = 63 * 1023 + 555.
INSTANTIATE_TEST_SUITE_P(Boundaries, FragmentTest,
                         ::testing::Values(FragmentCase{1, {8}}, FragmentCase{1013, {1020}}, FragmentCase{1016, {1020}},
                                           FragmentCase{1017, {1023, 1}}, FragmentCase{1020, {1023, 1}},
                                           FragmentCase{2041, {1023, 1023, 2}}, FragmentCase{2044, {1023, 1023, 2}},
                                           FragmentCase{65000,
                                                        [] {
                                                          std::vector<size_t> bodies(63, 1023);
                                                          bodies.push_back(555);  // 65004 enciphered bytes
                                                          return bodies;
                                                        }()}),
                         [](const auto& info) { return "Plain" + std::to_string(info.param.plain); });

TEST_F(CodecTest, OneBytePayloadHeader) {
  WriteRelayMessage(slot.get(), io, 3, "x", kKey);
  // One byte enciphers to 8, plus the 2-byte header that makes 10. The first byte is 3 << 2 = 12
  // because the type starts at bit 10, and the second byte is the body length.
  ASSERT_EQ(io.output.size(), 10u);
  EXPECT_EQ(static_cast<uint8_t>(io.output[0]), 3 * 4);
  EXPECT_EQ(static_cast<uint8_t>(io.output[1]), 8);
}

// Builds a fragment by hand: header word then body.
std::string Fragment(uint16_t header, const std::string& body) {
  std::string f{static_cast<char>(header >> 8), static_cast<char>(header & 0xFF)};
  return f + body;
}

TEST_F(CodecTest, ReaderIgnoresReservedBitsAndTakesTheLastType) {
  // The 1508 cipher bytes are split 1000/508 by hand. Both headers also set bits 13-14 (0x6000),
  // and their types differ, so the last fragment's type, 1, must win.
  const ByteString cipher = XXTEA::EncryptBytes(std::string(1500, 'q'), kKey);  // 1508 bytes
  const std::string first = cipher.substr(0, 1000), second = cipher.substr(1000);
  io.input = Fragment(static_cast<uint16_t>(0x8000 | 0x6000 | (6 << 10) | first.size()), first) +
             Fragment(static_cast<uint16_t>(0x6000 | (1 << 10) | second.size()), second);
  TRelayMessageHeader header;
  ByteString payload;
  ReadRelayMessage(slot.get(), io, kKey, header, payload);
  EXPECT_EQ(header.MsgType, 1);
  EXPECT_EQ(payload, std::string(1500, 'q'));
  EXPECT_EQ(io.readAt, io.input.size());
}

TEST_F(CodecTest, TooLongMessageFailsBeforeTheFailingBody) {
  const std::string body(1023, 'b');
  // 64 full bodies make 65472 bytes; the next header announces 64 more for 65536, one past the
  // largest total read, so the reader throws after that header and before its body.
  for (int i = 0; i < 64; ++i) io.input += Fragment(static_cast<uint16_t>(0x8000 | 1023), body);  // 65472
  const size_t beforeLast = io.input.size();
  io.input += Fragment(64, std::string(64, 'c'));  // 65536 in all
  TRelayMessageHeader header;
  ByteString payload;
  // A framing error of its own kind: the session must drop the connection, not read on mid-stream.
  EXPECT_THROW(ReadRelayMessage(slot.get(), io, kKey, header, payload), RelayFramingError);
  EXPECT_EQ(io.readAt, beforeLast + 2) << "the failing fragment's body is not consumed";
  // The failing header's 2 bytes are still counted as read, but no packet is.
  EXPECT_EQ(slot->BytesRead, beforeLast + 2);
  EXPECT_EQ(slot->ReadPacketNum, 0);
}

TEST_F(CodecTest, LongestMessageIsRead) {
  const std::string body(1023, 'b');
  for (int i = 0; i < 64; ++i) io.input += Fragment(static_cast<uint16_t>(0x8000 | 1023), body);
  // 65535 bytes in all is the largest total accepted, so every byte is consumed whatever the
  // cipher then reports.
  io.input += Fragment(63, std::string(63, 'c'));  // 65535 in all
  TRelayMessageHeader header;
  ByteString payload;
  try {
    ReadRelayMessage(slot.get(), io, kKey, header, payload);
  } catch (const std::runtime_error&) {
    // The bytes are no real cipher text: a zero length word may come out, which is the cipher's error.
  }
  EXPECT_EQ(io.readAt, io.input.size());
}

TEST_F(CodecTest, DamagedPayloadReadsAsEmpty) {
  // "hello world" enciphers to 16 bytes under another key. Deciphering with kKey almost always
  // gives a length beyond the block, which reads as an empty payload rather than an error and
  // still counts as a packet.
  io.input = Fragment(static_cast<uint16_t>((5 << 10) | 16), XXTEA::EncryptBytes("hello world", "wrong key 123456"));
  TRelayMessageHeader header;
  ByteString payload = "x";
  ReadRelayMessage(slot.get(), io, kKey, header, payload);
  EXPECT_EQ(payload, "");
  EXPECT_EQ(header.Length, 0);
  EXPECT_EQ(slot->ReadPacketNum, 1);
}

TEST_F(CodecTest, BrokenConnectionKeepsWhatWasCounted) {
  // The header promises 10 body bytes and only 5 follow, so the stream's own error fires partway
  // through the body after the 2 header bytes were counted.
  io.input = Fragment(static_cast<uint16_t>(0x8000 | 10), "12345");  // body cut short
  TRelayMessageHeader header;
  ByteString payload;
  try {
    ReadRelayMessage(slot.get(), io, kKey, header, payload);
    ADD_FAILURE() << "no error";
  } catch (const RelayFramingError&) {
    ADD_FAILURE() << "a connection error is no framing error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "connection closed");  // reaches the caller unchanged
  }
  EXPECT_EQ(slot->BytesRead, 2u);
}

struct HelloCase {
  const char* name;
  uint8_t type;
  std::string payload;
  std::string line;
};

class HelloMaskTest : public CodecTest, public ::testing::WithParamInterface<HelloCase> {};

TEST_P(HelloMaskTest, ReadLine) {
  const HelloCase& c = GetParam();
  MemoryIo writer;
  // Writing through a second stream with no slot keeps the write out of the slot's counters.
  WriteRelayMessage(nullptr, writer, c.type, c.payload, kKey);
  io.input = writer.output;
  TakePendingLogText();  // only the read line matters here
  TRelayMessageHeader header;
  ByteString payload;
  ReadRelayMessage(slot.get(), io, kKey, header, payload);
  EXPECT_EQ(Lines(), std::vector<std::string>{c.line});
}

// Laid out the way RelayTestClient::ReadHello reads it: a zero byte, 8 challenge bytes, 16 key
// bytes, then one extra byte.
const std::string kHello = test::FromHex(
    "00"
    "0102030405060708"
    "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF"
    "EE");

// Read lines of a type-0 hello replace the key bytes with two asterisks each and keep the
// challenge and the extra byte. The 12-byte cut holds only 3 key bytes, so it shows 6 asterisks.
// Type 1, or a first byte other than zero, is shown in plain hex.
INSTANTIATE_TEST_SUITE_P(Hello, HelloMaskTest,
                         ::testing::Values(HelloCase{"KeyHidden", 0, kHello,
                                                     "R 00"
                                                     "000102030405060708" +
                                                         std::string(32, '*') + "EE"},
                                           HelloCase{"ShortHello", 0, kHello.substr(0, 12),
                                                     "R 00"
                                                     "000102030405060708" +
                                                         std::string(6, '*')},
                                           HelloCase{"OtherTypeShown", 1, kHello, "R 04" + HexText(kHello)},
                                           HelloCase{"NotAHello", 0, "\x01" + kHello.substr(1),
                                                     "R 00" + HexText("\x01" + kHello.substr(1))}),
                         test::ByCaseName());

TEST_F(CodecTest, WrittenHelloIsShownInHex) {
  // A written line shows the enciphered wire bytes, so nothing in it is masked.
  WriteRelayMessage(slot.get(), io, 0, kHello, kKey);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "W " + HexText(io.output));
}

TEST_F(CodecTest, WithoutConnectionNothingIsCounted) {
  // With no slot the codec still round-trips, the sink gets nothing but log-pending posts, and the
  // fixture slot's counters stay at zero.
  WriteRelayMessage(nullptr, io, 1, "abc", kKey);
  io.input = io.output;
  TRelayMessageHeader header;
  ByteString payload;
  ReadRelayMessage(nullptr, io, kKey, header, payload);
  EXPECT_EQ(payload, "abc");
  for (const auto& [handle, message] : sink.Posts()) EXPECT_EQ(message, WM_LOG_PENDING);
  EXPECT_EQ(slot->BytesWritten, 0u);
}

TEST_F(CodecTest, TypeOutOfRangeIsRefused) {
  // Type 8 does not fit the 3 type bits, so it is refused before anything is written.
  EXPECT_THROW(WriteRelayMessage(slot.get(), io, 8, "x", kKey), std::invalid_argument);
  EXPECT_TRUE(io.output.empty());
}

}  // namespace
}  // namespace orv
