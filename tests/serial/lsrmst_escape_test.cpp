/*
 * Feeds hex chunks to ParseLsrMstEscape through a Recorder, whose handlers turn each settings call
 * and data call into one line of text. Each table case is then checked against the expected calls
 * and against log lines in order. Parser state carries from one chunk to the next, so an escape
 * split across chunks finishes on a later chunk. A separate test checks what Reset keeps and what
 * Init forgets.
 */
#include "serial/LsrMstEscape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/trafficMonU.h"
#include "support/test_support.h"

namespace orv {
namespace {

using test::FromHex;

// Every handler call as one text: "S opened,speed,dataBits,parity,stopBits" or "D <hex>".
struct Recorder {
  std::vector<std::string> calls;
  // InitLsrMstEscape gives it the two handlers, so every callback the parser makes lands in calls.
  LsrMstEscape escape;

  Recorder() {
    InitLsrMstEscape(
        escape, nullptr,
        [this](TC0cCport*, bool opened, int32_t speed, int32_t dataBits, int32_t parity, int32_t stopBits) {
          calls.push_back("S " + std::to_string(opened) + "," + std::to_string(speed) + "," + std::to_string(dataBits) +
                          "," + std::to_string(parity) + "," + std::to_string(stopBits));
        },
        [this](TC0cCport*, int32_t count, const ByteString& bytes) {
          // The data handler's count must match the bytes it is given.
          EXPECT_EQ(static_cast<size_t>(count), bytes.size());
          calls.push_back("D " + HexText(bytes));
        });
  }
  void Feed(const std::string& hex) {
    const std::string bytes = FromHex(hex);
    // The hex chunk is converted to bytes and passed to the parser with its byte length.
    ParseLsrMstEscape(escape, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
};

// Modem status open, 9600 baud, 8N1: every setting known.
constexpr const char* kAllKnown =
    "6103F0"
    "611080250000"
    "6111080000";

// One table case: whether kAllKnown is fed first, the hex chunks fed in order, the calls expected,
// and log line fragments expected in order.
struct ParseCase {
  const char* name;
  bool startKnown;                  // feed kAllKnown first and forget its calls
  std::vector<std::string> chunks;  // hex
  std::vector<std::string> calls;
  std::vector<std::string> logLines;  // expected in this order among the log lines
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {
 protected:
  void SetUp() override {
    LogEnabled = true;
    TakePendingLogText();
  }
  void TearDown() override {
    LogEnabled = false;
    TakePendingLogText();
  }
};

TEST_P(ParseTest, CallsAndLog) {
  const ParseCase& c = GetParam();
  Recorder r;
  // The setup calls and log lines are discarded, so a case sees only what its own chunks cause.
  if (c.startKnown) {
    r.Feed(kAllKnown);
    r.calls.clear();
    TakePendingLogText();
  }
  for (const std::string& chunk : c.chunks) r.Feed(chunk);
  EXPECT_EQ(r.calls, c.calls);
  const std::string log = TakePendingLogText();
  size_t at = 0;
  for (const std::string& line : c.logLines) {
    // Each search starts where the previous match was found, so the expected lines must appear in
    // the listed order.
    const size_t found = log.find(": " + line + "\n", at);
    ASSERT_NE(found, std::string::npos) << "missing log line '" << line << "' in\n" << log;
    at = found;
  }
}

// The cases cover escapes split across chunks, the ordering of settings calls against data calls
// in one chunk, settings reported only once all three kinds are known, bounds on the baud rate,
// and an empty chunk that causes no call.
const ParseCase kParseCases[] = {
    {"EscapedEscapeByteIsData", false, {"41610042"}, {"D 416142"}, {}},
    {"PlainDataPassesUnchanged", false, {"00FF1062"}, {"D 00FF1062"}, {}},
    {"EscapeSplitAcrossChunksSetsSpeedOnSecond",
     true,
     {"4161", "1000C20100"},
     {"D 41", "S 1,115200,8,0,0"},
     {"<BaudRate=115200>"}},
    {"BaudPayloadSplitThreeWays", true, {"6110", "00", "C2010042"}, {"S 1,115200,8,0,0", "D 42"}, {}},
    {"SettingsCallComesBeforeDataOfTheSameChunk",
     true,
     {"6103303161030F"},
     {"S 0,9600,8,0,0", "D 31"},
     {"<MST=0x30>", "<MST=0x0F>"}},
    {"ModemStatusWithStateBitOpens", true, {"6103300031"}, {"S 1,9600,8,0,0", "D 0031"}, {"<MST=0x30>"}},
    {"ModemStatusWithOnlyDeltaBitsCloses", true, {"61030F"}, {"S 0,9600,8,0,0"}, {"<MST=0x0F>"}},
    {"ModemStatusWithOnlyCtsOpens", true, {"610300", "610310"}, {"S 0,9600,8,0,0", "S 1,9600,8,0,0"}, {"<MST=0x10>"}},
    {"SameValuesReportedAgain", true, {"6103F0"}, {"S 1,9600,8,0,0"}, {}},
    {"NothingUntilAllThreeKinds", false, {"611080250000", "6103F0", "611108"}, {}, {}},
    {"CompleteLineControlCompletesTheSet",
     false,
     {"611080250000", "6103F0", "61110802", "02"},
     {"S 1,9600,8,2,2"},
     {"<ByteSize=8 ", "Parity=2 ", "StopBits=2>"}},
    {"EachLineControlByteCountsAsChange",
     true,
     {"611107", "02", "01"},
     {"S 1,9600,7,0,0", "S 1,9600,7,2,0", "S 1,9600,7,2,1"},
     {}},
    {"LineStatusWithDataGoesOnlyToTheLog", false, {"41610105AA42"}, {"D 4142"}, {"<LSR=0x05/", "DATA=0xAA>"}},
    {"LineStatusWithoutData", false, {"61026042"}, {"D 42"}, {"<LSR=0x60>"}},
    {"UnknownCodeTakesNoPayload", false, {"61054142"}, {"D 4142"}, {"<SERIAL_LSRMST_5 subState=0>"}},
    {"BaudRateAtTheBoundIsRejected", true, {"61100000008041"}, {"D 41"}, {"<BaudRate=2147483648 rejected>"}},
    {"LargestBaudRateIsTaken", true, {"6110FFFFFF7F"}, {"S 1,2147483647,8,0,0"}, {"<BaudRate=2147483647>"}},
    {"EscapeByteAtChunkEndWaits", false, {"4261", "0043"}, {"D 42", "D 6143"}, {}},
    {"EmptyChunkCallsNothing", true, {""}, {}, {}},
};

// ByCaseName names each instance after the case's name field.
INSTANTIATE_TEST_SUITE_P(Escapes, ParseTest, ::testing::ValuesIn(kParseCases), test::ByCaseName());

// Stopping inside a baud-rate escape leaves state 2 and code 16. Reset clears state and subState
// but keeps the code and the known speed. Init sets every setting back to -1 and escapeChar to
// 0x61. With null handlers, parsing still updates the settings without calling anything.
TEST(LsrMstEscapeTest, InitForgetsSettingsAndResetKeepsCode) {
  Recorder r;
  r.Feed(kAllKnown);
  r.Feed("6110");  // inside a baud-rate escape
  EXPECT_EQ(r.escape.state, 2);
  EXPECT_EQ(r.escape.code, 16);
  ResetLsrMstEscape(r.escape);
  EXPECT_EQ(r.escape.state, 0);
  EXPECT_EQ(r.escape.subState, 0);
  EXPECT_EQ(r.escape.code, 16);
  EXPECT_EQ(r.escape.fOtherPortSpeed, 9600);

  InitLsrMstEscape(r.escape, nullptr, nullptr, nullptr);
  EXPECT_EQ(r.escape.fOtherPortOpened, -1);
  EXPECT_EQ(r.escape.fOtherPortSpeed, -1);
  EXPECT_EQ(r.escape.fOtherPortDataBits, -1);
  EXPECT_EQ(r.escape.fOtherPortParity, -1);
  EXPECT_EQ(r.escape.fOtherPortStopBits, -1);
  EXPECT_EQ(r.escape.escapeChar, 0x61);
  // Without handlers nothing is called, and parsing still goes on.
  r.calls.clear();
  r.Feed(kAllKnown);
  r.Feed("41");
  EXPECT_TRUE(r.calls.empty());
  EXPECT_EQ(r.escape.fOtherPortSpeed, 9600);
}

}  // namespace
}  // namespace orv
