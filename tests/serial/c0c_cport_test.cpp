/*
 * Drives TC0cCport against a ScriptedPort, whose shared ScriptedPortState records each device
 * request and plays back scripted replies and received bytes. Open must send a query, then an
 * insertion request whose options and reply size depend on the query's answer and the reported
 * capabilities. Before watching for input it may raise the settings callback from the
 * current-state reply. The fixture's callbacks turn each settings change into "S
 * opened,speed,dataBits,parity,stopBits" and each received chunk into "D hex", so tests compare
 * the order of events in calls.
 */
#include "serial/C0cCport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/trafficMonU.h"
#include "scripted_port.h"
#include "support/test_support.h"

namespace orv {
namespace {

using test::FromHex;
using test::ScriptedPort;
using test::ScriptedPortState;

class C0cCportTest : public ::testing::Test {
 protected:
  C0cCportTest() {
    port.Port = "CNCB3";
    port.OnCommunicationPropsChangedEvent = [this](TC0cCport* sender, bool opened, int32_t speed, int32_t dataBits,
                                                   int32_t parity, int32_t stopBits) {
      EXPECT_EQ(sender, &port);
      calls.push_back("S " + std::to_string(opened) + "," + std::to_string(speed) + "," + std::to_string(dataBits) +
                      "," + std::to_string(parity) + "," + std::to_string(stopBits));
    };
    port.OnRxChar = [this](TC0cCport* sender, int32_t, const ByteString& bytes) {
      EXPECT_EQ(sender, &port);
      calls.push_back("D " + HexText(bytes));
    };
  }

  // The options are the little-endian 32-bit word at offset 5 of the latest request's 9-byte
  // input, after its five prefix bytes.
  uint32_t InsertOptions() const {
    const auto& r = state->requests.back();
    return c0c::GetLe32(r.in.data() + 5);
  }

  std::shared_ptr<ScriptedPortState> state = std::make_shared<ScriptedPortState>();
  // state is shared with the ScriptedPort, so the test can still inspect it after the port takes
  // ownership of the ScriptedPort.
  TC0cCport port{std::make_unique<ScriptedPort>(state)};
  std::vector<std::string> calls;
};

// Closed application side, 9600 8N1: the reply of a driver asked for every insertion's current state.
const std::string kStateReply = FromHex(
    "610260"
    "610300"
    "611080250000"
    "6111080000");

struct SetupCase {
  const char* name;
  bool answerQuery;
  std::vector<uint8_t> queryReply;  // empty: signature and caps
  uint32_t caps;
  uint32_t wantOptions;
  uint32_t wantOutSize;
  bool wantSettingsCall;
};

class SetupStepTest : public C0cCportTest, public ::testing::WithParamInterface<SetupCase> {};

TEST_P(SetupStepTest, QueryDecidesTheInsertionRequest) {
  const SetupCase& c = GetParam();
  state->answerQuery = c.answerQuery;
  state->queryReply = c.queryReply;
  state->caps = c.caps;
  state->currentState = kStateReply;

  port.Open();
  ASSERT_TRUE(port.Connected());
  EXPECT_EQ(state->openedNames, std::vector<std::string>{"CNCB3"});
  // Exactly two requests are expected: the query first, then the insertion.
  ASSERT_EQ(state->requests.size(), 2u);

  const auto& query = state->requests[0];
  EXPECT_EQ(query.code, 0x001B007Cu);
  // The query has the insertion's prefix except for its first byte, all-ones options, and room for
  // an 8-byte answer.
  EXPECT_EQ(query.in, std::vector<uint8_t>({0x00, 0x63, 0x30, 0x63, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(query.outSize, 8u);

  const auto& insert = state->requests[1];
  EXPECT_EQ(insert.code, 0x001B007Cu);
  ASSERT_EQ(insert.in.size(), 9u);
  EXPECT_EQ(std::vector<uint8_t>(insert.in.begin(), insert.in.begin() + 5),
            std::vector<uint8_t>({0x61, 0x63, 0x30, 0x63, 0x00}));
  EXPECT_EQ(InsertOptions(), c.wantOptions);
  EXPECT_EQ(insert.outSize, c.wantOutSize);
  // The port asks for output only when it expects a current-state reply.
  EXPECT_EQ(insert.hasOut, c.wantOutSize > 0);

  if (c.wantSettingsCall)
    EXPECT_EQ(calls, std::vector<std::string>{"S 0,9600,8,0,0"});  // raised inside Open
  else
    EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(state->Get(&ScriptedPortState::watching));
}

// When the query is answered with the expected 8 bytes, the requested options are the caps limited
// to 0x03000303; otherwise only 0x00000003 is requested. The reply size follows CurrentStateSize
// of those options, and in these rows the settings call comes only with the 17-byte reply.
const SetupCase kSetupCases[] = {
    {"AllCapabilities", true, {}, 0xFFFFFFFF, 0x03000303, 17, true},
    {"ComZeroComCapabilities", true, {}, 0x01000303, 0x01000303, 17, true},
    {"NoCurrentStateReply", true, {}, 0x00000303, 0x00000303, 0, false},
    {"OnlyStatusEscapesWithState", true, {}, 0x01000003, 0x01000003, 6, false},
    {"QueryNotAnswered", false, {}, 0, 0x00000003, 0, false},
    {"WrongSignature", true, {0x63, 0x30, 0x64, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}, 0, 0x00000003, 0, false},
    {"ShortReply", true, {0x63, 0x30, 0x63, 0x00, 0xFF, 0xFF, 0xFF}, 0, 0x00000003, 0, false},
};

INSTANTIATE_TEST_SUITE_P(Caps, SetupStepTest, ::testing::ValuesIn(kSetupCases), test::ByCaseName());

TEST_F(C0cCportTest, RefusedInsertionFailsOpenAndLeavesThePortClosed) {
  state->refuseInsert = true;
  try {
    port.Open();
    FAIL() << "Open succeeded";
  } catch (const SerialPortError& e) {
    // The error text names the request that failed; the port must then be closed exactly once and
    // not be watching.
    EXPECT_STREQ(e.what(), "IOCTL_SERIAL_LSRMST_INSERT");
  }
  EXPECT_FALSE(port.Connected());
  EXPECT_EQ(state->Get(&ScriptedPortState::closes), 1);
  EXPECT_FALSE(state->Get(&ScriptedPortState::watching));
}

TEST_F(C0cCportTest, DeviceOpenErrorPropagates) {
  state->openFailures = 1;
  EXPECT_THROW(
      try { port.Open(); } catch (const SerialPortError& e) {
        EXPECT_EQ(std::string(e.what()), state->openError);
        throw;
      },
      SerialPortError);
  EXPECT_FALSE(port.Connected());
  // No request is sent when the device itself does not open.
  EXPECT_TRUE(state->requests.empty());
}

TEST_F(C0cCportTest, SettingsHandlerThatThrowsDuringOpenFailsTheOpen) {
  state->currentState = kStateReply;
  // A handler that throws inside Open must fail the Open and leave the port disconnected.
  port.OnCommunicationPropsChangedEvent = [](TC0cCport*, bool, int32_t, int32_t, int32_t, int32_t) {
    throw std::runtime_error("handler failed");
  };
  EXPECT_THROW(port.Open(), std::runtime_error);
  EXPECT_FALSE(port.Connected());
}

TEST_F(C0cCportTest, ReceivedChunksAreParsedWithStateCarriedOver) {
  state->currentState = kStateReply;
  port.Open();
  calls.clear();
  ASSERT_TRUE(state->Receive(FromHex("416100")));
  // The parser carries its state across reads, so this escape joins the next chunk. The data
  // before and after it still arrive as separate D calls, and the settings call comes between
  // them.
  ASSERT_TRUE(state->Receive(FromHex("61")));  // escape byte at the end of a read
  ASSERT_TRUE(state->Receive(FromHex("03F042")));
  EXPECT_EQ(calls, (std::vector<std::string>{"D 4161", "S 1,9600,8,0,0", "D 42"}));
  EXPECT_EQ(port.escape().fOtherPortOpened, 1);
}

TEST_F(C0cCportTest, RingDrainsPendingInput) {
  port.Open();
  // A ring notification makes the port drain everything waiting, leaving the scripted input empty.
  ASSERT_TRUE(state->Receive(FromHex("4243"), /*asRing=*/true));
  EXPECT_EQ(calls, std::vector<std::string>{"D 4243"});
  EXPECT_EQ(state->Get(&ScriptedPortState::input), "");
}

TEST_F(C0cCportTest, SettingsLearntStayAfterCloseUntilTheNextOpen) {
  state->currentState = kStateReply;
  port.Open();
  port.Close();
  EXPECT_FALSE(port.Connected());
  // Settings learnt from the reply survive Close, and the next Open without a reply resets them to
  // -1.
  EXPECT_EQ(port.escape().fOtherPortSpeed, 9600);
  state->currentState.clear();
  port.Open();  // no reply this time: everything is unknown again
  EXPECT_EQ(port.escape().fOtherPortSpeed, -1);
  EXPECT_EQ(port.escape().fOtherPortOpened, -1);
}

TEST_F(C0cCportTest, ReceiveNotificationWithNothingWaitingReadsNothing) {
  port.Open();
  // An empty notification must not lead to a read call.
  ASSERT_TRUE(state->Receive(""));
  EXPECT_EQ(state->Get(&ScriptedPortState::reads), 0);
  EXPECT_TRUE(calls.empty());
}

TEST(C0cRequestsTest, CurrentStateSizeCountsEachEnabledInsertion) {
  // 0x303 alone gives 0, while the same low bits with 0x03 in the top byte give 17.
  EXPECT_EQ(c0c::CurrentStateSize(0x00000303), 0u);
  EXPECT_EQ(c0c::CurrentStateSize(0x01000001), 3u);
  EXPECT_EQ(c0c::CurrentStateSize(0x01000100), 6u);
  EXPECT_EQ(c0c::CurrentStateSize(0x01000200), 5u);
  EXPECT_EQ(c0c::CurrentStateSize(0x03000303), 17u);
  // DecodeRequest needs all 9 bytes and the signature, and it returns the first byte and the
  // options that InsertRequest packed.
  const auto decoded = c0c::DecodeRequest(c0c::InsertRequest(0x61, 0x01000303).data(), 9);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->first, 0x61);
  EXPECT_EQ(decoded->options, 0x01000303u);
  const uint8_t noSignature[9] = {0x61, 'c', '0', 'x', 0, 0, 0, 0, 0};
  EXPECT_FALSE(c0c::DecodeRequest(noSignature, 9));
  EXPECT_FALSE(c0c::DecodeRequest(c0c::InsertRequest(0x61, 3).data(), 8));
}

}  // namespace
}  // namespace orv
