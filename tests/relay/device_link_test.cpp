/*
 * Checks the device-side handshake and framing with tables of inputs. ScanDeviceHello must sort a
 * buffer into Complete, Incomplete or Invalid and, only when it is Complete, report the identity,
 * whether the agent marker was present and how many bytes the line took. EncodeDeviceFrame and
 * ScanDeviceFrame must round-trip payloads of every size up to kMaxDeviceFramePayload, keep
 * waiting on any cut-short prefix and refuse bad headers.
 */
#include "relay/device_link.h"

#include <gtest/gtest.h>

#include <string>

namespace orv {
namespace {

TEST(DeviceHello, ReadsTheFirstLine) {
  struct Case {
    std::string input;
    HelloScan result;
    std::string identity;
    bool agent;
    size_t length;
  };
  // The longest identity that is accepted; the case that adds one more '7' is Invalid, so these
  // two rows pin the limit exactly.
  const std::string longest(kMaxIdentityLength, '7');
  // A length covers the line end but not the bytes after it: 15 digits plus CRLF give 17, and
  // "IMEI-1 orvalis-agent/1\r\n" is 6 + 1 + 15 + 2 = 24, with the trailing byte left out.
  const Case cases[] = {
      {"356938035643809\r\nrest", HelloScan::Complete, "356938035643809", false, 17},
      {"IMEI-1\nrest", HelloScan::Complete, "IMEI-1", false, 7},
      {"IMEI-1\rrest", HelloScan::Complete, "IMEI-1", false, 7},
      {"IMEI-1\r", HelloScan::Incomplete, "", false, 0},  // an LF may follow
      {"IMEI-1 orvalis-agent/1\r\n\x01", HelloScan::Complete, "IMEI-1", true, 24},
      {longest + " orvalis-agent/1\n", HelloScan::Complete, longest, true, kMaxIdentityLength + 17},
      {"IMEI", HelloScan::Incomplete, "", false, 0},
      {"", HelloScan::Incomplete, "", false, 0},
      {longest + "7\n", HelloScan::Invalid, "", false, 0},
      {std::string(200, 'A'), HelloScan::Invalid, "", false, 0},
      {"\r\n", HelloScan::Invalid, "", false, 0},
      {"IMEI-1 orvalis-agent/2\n", HelloScan::Invalid, "", false, 0},
      {"IMEI 1\n", HelloScan::Invalid, "", false, 0},
      {"IM\x7F\n", HelloScan::Invalid, "", false, 0},
      {"\xD0\x98\n", HelloScan::Invalid, "", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    DeviceHello hello;
    size_t length = 0;
    // ASSERT ends the whole test on a wrong classification, so the field checks below never run on
    // a result that is not Complete.
    ASSERT_EQ(ScanDeviceHello(c.input, hello, length), c.result);
    // Rows that are not Complete have their identity, agent and length fields left unread.
    if (c.result != HelloScan::Complete) continue;
    EXPECT_EQ(hello.identity, c.identity);
    EXPECT_EQ(hello.agent, c.agent);
    EXPECT_EQ(length, c.length);
  }
  // This is the same string the table accepts as an agent hello.
  EXPECT_EQ(DeviceAgentHello("IMEI-1"), "IMEI-1 orvalis-agent/1\r\n");
}

TEST(DeviceFrames, RoundTripAndRefuseWhatIsNotAFrame) {
  const std::string big(kMaxDeviceFramePayload, 'x');
  // Each frame is followed by "next", so the scanner must stop at the frame's own end and report
  // only its length.
  for (const std::string& payload : {std::string(), std::string("abc"), big}) {
    const std::string wire = EncodeDeviceFrame(DeviceFrameKind::Data, payload) + "next";
    DeviceFrame frame;
    size_t length = 0;
    ASSERT_EQ(ScanDeviceFrame(wire, frame, length), FrameScan::Complete);
    EXPECT_EQ(frame.kind, DeviceFrameKind::Data);
    EXPECT_EQ(frame.payload, payload);
    EXPECT_EQ(length, payload.size() + kDeviceFrameHeader);
    // Every cut short of the whole frame waits for more.
    for (const size_t cut : {size_t{0}, size_t{1}, size_t{2}, length - 1})
      if (cut < length) EXPECT_EQ(ScanDeviceFrame(wire.substr(0, cut), frame, length), FrameScan::Incomplete);
  }
  DeviceFrame frame;
  size_t length = 0;
  // Three hand-made buffers that the scanner must refuse outright instead of waiting for more; an
  // empty KeepAlive frame, by contrast, is Complete.
  EXPECT_EQ(ScanDeviceFrame(std::string("\x00\x00\x00", 3), frame, length), FrameScan::Invalid);
  EXPECT_EQ(ScanDeviceFrame(std::string("\x04", 1), frame, length), FrameScan::Invalid);
  EXPECT_EQ(ScanDeviceFrame(std::string("\x03\x00\x01x", 4), frame, length), FrameScan::Invalid);
  EXPECT_EQ(ScanDeviceFrame(EncodeDeviceFrame(DeviceFrameKind::KeepAlive, {}), frame, length), FrameScan::Complete);
}

}  // namespace
}  // namespace orv
