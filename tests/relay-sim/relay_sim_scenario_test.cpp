// Reading scenarios and building or taking apart the service's payloads.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/trafficMonU.h"
#include "relay-service/relay_wire.h"
#include "relay_sim_scenario.h"

namespace orv::relaysim {
namespace {

// Malformed JSON throws from nlohmann::json::parse, not std::invalid_argument; every case below is
// well-formed JSON that ParseScenario must reject.
Scenario Parse(const char* text) { return ParseScenario(nlohmann::json::parse(text)); }

// A scenario text that must be rejected, paired with a piece of the message the rejection must
// carry.
struct BadScenario {
  const char* json;
  const char* where;  // part of the error text
};

// Makes gtest show the offending JSON when a case fails.
void PrintTo(const BadScenario& c, std::ostream* os) { *os << c.json; }

class ScenarioErrorTest : public ::testing::TestWithParam<BadScenario> {};

// The case passes only when ParseScenario throws std::invalid_argument whose message contains
// `where`. Acceptance fails the test explicitly, and any other exception type fails it as
// uncaught.
TEST_P(ScenarioErrorTest, NamesThePlaceOfTheFault) {
  try {
    Parse(GetParam().json);
    FAIL() << "accepted " << GetParam().json;
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().where), std::string::npos) << e.what();
  }
}

// Messages name the faulty field by a dotted path with list indices, such as
// tunnels.K.attempts[0].verdict, so a user can find it in the file.
INSTANTIATE_TEST_SUITE_P(
    Faults, ScenarioErrorTest,
    ::testing::Values(
        BadScenario{R"({"tunnel": {}})", "tunnel: unknown field"},
        BadScenario{R"({"tunnels": {"K": {"verdit": "accept"}}})", "tunnels.K.verdit: unknown field"},
        BadScenario{R"({"tunnels": {"K": {"verdict": "maybe"}}})", "tunnels.K.verdict: must be"},
        BadScenario{R"({"tunnels": {"K": {"verdict": "redirect"}}})", "needs a redirect object"},
        BadScenario{R"({"tunnels": {"K": {"refuse_code": 1}}})", "refuse_code: 0x01 means accepted"},
        BadScenario{R"({"tunnels": {"K": {"attempts": [{"verdict": "x"}]}}})", "tunnels.K.attempts[0].verdict"},
        BadScenario{R"({"tunnels": {"K": {"attempts": [{"device": {}}]}}})", "attempts[0].device: unknown field"},
        BadScenario{R"({"tunnels": {"K": {"after_auth": [{"data_hex": "ABC"}]}}})", "after_auth[0].data_hex"},
        BadScenario{R"({"tunnels": {"K": {"after_auth": [{"keepalive": true, "close": true}]}}})", "exactly one"},
        BadScenario{R"({"tunnels": {"K": {"after_auth": [{"datasource": {"state": "dcsOpen"}}]}}})",
                    "unknown name \"dcsOpen\""},
        BadScenario{R"({"tunnels": {"K": {"keepalive_ms": -1}}})", "keepalive_ms: must be a whole number"},
        BadScenario{R"({"unknown_key": {"device": {"mode": "tcp"}}})", "needs a named tunnel key"},
        BadScenario{R"({"connection": {"session_key_hex": "00"}})", "must be 32 hex digits"},
        BadScenario{R"({"connections": [{"hello": "no"}]})", "connections[0].hello"}));

// Entry i of "connections" overrides the "connection" base for connection i, and entry i of
// "attempts" overrides the tunnel's own fields for attempt i. Fields an entry leaves out come from
// the base, and indices past the list get the base unchanged.
TEST(Scenario, ListsOverrideTheirBaseAndTheBaseFollowsThem) {
  const Scenario scenario = Parse(R"({
    "connection": {"hello_delay_ms": 5},
    "connections": [{"hello": false}],
    "tunnels": {"K": {"verdict": "accept", "keepalive_ms": 100,
                      "attempts": [{"verdict": "refuse"}],
                      "device": {"mode": "none"}}}})");
  EXPECT_FALSE(scenario.ForConnection(0).hello);
  EXPECT_EQ(scenario.ForConnection(0).helloDelayMs, 5u);  // inherited from the base
  EXPECT_TRUE(scenario.ForConnection(1).hello);
  // Index 9 is well past the one-entry list, so the base (hello on) applies.
  EXPECT_TRUE(scenario.ForConnection(9).hello);

  const TunnelScenario& tunnel = scenario.ForKey("K");
  EXPECT_EQ(tunnel.ForAttempt(0).verdict, Verdict::Refuse);
  // The attempt set only the verdict, so keepaliveMs still comes from the tunnel's base.
  EXPECT_EQ(tunnel.ForAttempt(0).keepaliveMs, 100u);
  EXPECT_EQ(tunnel.ForAttempt(1).verdict, Verdict::Accept);
  EXPECT_EQ(tunnel.ForAttempt(5).verdict, Verdict::Accept);
  EXPECT_EQ(tunnel.device.mode, DeviceMode::None);
  EXPECT_EQ(scenario.ForKey("other").ForAttempt(0).verdict, Verdict::Refuse);  // unknown keys by default
}

TEST(Scenario, KeysMatchAsTheyTravelAndTextsTravelInWindows1251) {
  const Scenario scenario = Parse(R"({"tunnels": {"Ключ": {"after_auth": [
    {"datasource": {"state": "dcsClosed", "close_reason": 5, "extended": "№1"}}]}}})");
  // A key travels as the low 8 bits of each character: U+041A U+043B U+044E U+0447.
  const auto& tunnel = scenario.ForKey("\x1A\x3B\x4E\x47");
  ASSERT_EQ(tunnel.ForAttempt(0).afterAuth.size(), 1u);
  const DatasourceStatus& status = tunnel.ForAttempt(0).afterAuth[0].datasource;
  // The state name dcsClosed is stored as its number, 3.
  EXPECT_EQ(status.channelState, 3);
  EXPECT_EQ(status.closeReason, 5);
  // The literal is split so that the "1" is not swallowed into the \xB9 hex escape; № becomes the
  // single byte B9, as the Utf8ToWindows1251 test also shows.
  EXPECT_EQ(status.extended,
            "\xB9"
            "1");
}

TEST(Scenario, TheDemoScenarioDescribesAComPortTunnel) {
  const Scenario scenario = LoadScenarioFile(RELAY_SIM_DEMO_SCENARIO);
  const TunnelPlan& plan = scenario.ForKey("DEMO-0000-0000-0001").ForAttempt(0);
  EXPECT_EQ(plan.verdict, Verdict::Accept);
  ASSERT_TRUE(plan.description.has_value());
  EXPECT_EQ(plan.description->TunnelLocalInterfaceId, 1);
  EXPECT_EQ(scenario.ForKey("DEMO-0000-0000-0001").device.mode, DeviceMode::Echo);
}

TEST(Scenario, TheReadmeExampleIsValid) {
  // A missing README gives an empty string, and the find below then fails the test.
  std::ifstream in(RELAY_SIM_README);
  std::stringstream text;
  text << in.rdbuf();
  const std::string readme = text.str();
  const std::string open = "### Example\n\n```json\n";
  const size_t from = readme.find(open);
  ASSERT_NE(from, std::string::npos);
  const size_t to = readme.find("```", from + open.size());
  // The length to - from - open.size() takes exactly the text between the opening fence line and
  // the next closing fence.
  const Scenario scenario = Parse(readme.substr(from + open.size(), to - from - open.size()).c_str());
  EXPECT_EQ(scenario.ForKey("MOVED").ForAttempt(0).verdict, Verdict::Redirect);
  EXPECT_EQ(scenario.ForKey("METER").device.mode, DeviceMode::Tcp);
  EXPECT_FALSE(scenario.ForConnection(0).hello);
}

// A header is two big-endian bytes: bit 15 is the "more" flag, bits 10 to 14 the type, and the low
// 10 bits the fragment length, as Header in relay_sim_test.cpp builds them. 94 03 is type 5, more,
// 3 bytes; 14 01 is type 5, last, 1 byte; so the message spans 2+3+2+1 = 8 bytes.
TEST(Wire, ScanFindsWholeMessagesAndStopsOversizeOnes) {
  size_t length = 0;
  EXPECT_EQ(ScanRelayMessage("", length), ScanResult::Incomplete);
  // 08 00 is a type-2 header with length 0 and no "more" flag, so it is a whole 2-byte message.
  EXPECT_EQ(ScanRelayMessage(std::string("\x08\x00", 2), length), ScanResult::Complete);
  EXPECT_EQ(length, 2u);
  // Two fragments: 3 bytes with "more", then 1 byte; trailing bytes belong to the next message.
  EXPECT_EQ(ScanRelayMessage(std::string("\x94\x03"
                                         "abc"
                                         "\x14\x01"
                                         "d"
                                         "\x08",
                                         10),
                             length),
            ScanResult::Complete);
  EXPECT_EQ(length, 8u);
  // The header promises 3 bytes but only 2 follow.
  EXPECT_EQ(ScanRelayMessage(std::string("\x94\x03"
                                         "ab",
                                         4),
                             length),
            ScanResult::Incomplete);
  std::string huge;
  // Each 97 FF header is type 5, more, 1023 bytes; 64 of them carry 64 × 1023 = 65472 payload
  // bytes.
  for (int i = 0; i < 64; ++i) huge += std::string("\x97\xFF", 2) + std::string(1023, 'x');
  EXPECT_EQ(ScanRelayMessage(huge, length), ScanResult::Incomplete);                             // 65472 bytes so far
  // 14 40 is a last fragment of 64 bytes, which brings the total to 65536, over the 65535 limit.
  EXPECT_EQ(ScanRelayMessage(huge + std::string("\x14\x40", 2), length), ScanResult::Oversize);  // + 64
}

TEST(Wire, AuthorizationRequestLayout) {
  // The 22-byte request of a 3-character key and the version text "1.0.0.0".
  const ByteString request = ByteString(
      "\x34\x12\x00\x00\x00\x00\x00\x03"
      "abc"
      "\x00\x00\x07"
      "1.0.0.0"
      "\x00",
      22);
  const auto parsed = ParseAuthorizationRequest(request);
  ASSERT_TRUE(parsed.has_value());
  // The first two bytes are read little-endian: 34 12 gives 0x1234. The key length sits at offset
  // 7, and for this 3-byte key the version length sits at offset 13.
  EXPECT_EQ(parsed->crc, 0x1234);
  EXPECT_EQ(parsed->tunnelKey, "abc");
  EXPECT_EQ(parsed->version, "1.0.0.0");

  // A 256-character key says 0 in its length byte and is still read whole.
  const ByteString key(256, 'k');
  // The length byte holds the key length modulo 256 (256 → 0; likewise 300 → 44 in
  // relay_sim_test.cpp), yet the parser still returns all 256 characters.
  const ByteString longRequest =
      ByteString("\x00\x00\x00\x00\x00\x00\x00\x00", 8) + key + ByteString("\x00\x00\x00\x00", 4);
  const auto longParsed = ParseAuthorizationRequest(longRequest);
  ASSERT_TRUE(longParsed.has_value());
  EXPECT_EQ(longParsed->tunnelKey, key);
  EXPECT_EQ(longParsed->version, "");

  // The rejected inputs are: a 5-byte string, the request cut to 21 bytes, a nonzero byte at
  // offset 3, and a version length of 8 in place of 7.
  for (const ByteString& bad : {ByteString("short"), request.substr(0, 21), ByteString(request).replace(3, 1, "x"),
                                ByteString(request).replace(13, 1, "\x08")})
    EXPECT_FALSE(ParseAuthorizationRequest(bad).has_value()) << HexText(bad);
}

TEST(Wire, PayloadsTheServiceBuilds) {
  // The hello is a zero byte, the 8 challenge bytes and the 16 session-key bytes, 25 bytes in all.
  EXPECT_EQ(HexText(HelloPayload(ByteString(8, '\x11'), ByteString(16, '\x22'))),
            "00" + std::string(16, '1') + std::string(32, '2'));
  EXPECT_EQ(HexText(RefuseReply(0)), "0100");
  // Code 1 is the accept code, so a refusal cannot carry it.
  EXPECT_THROW(RefuseReply(1), std::invalid_argument);
  EXPECT_EQ(HexText(AcceptReply(std::nullopt)), "0101");
  // The layout is 01 01 02, then the server text behind a big-endian 16-bit length (0002, "ab"),
  // then the validity as 16 bits: 300 = 0x012C.
  EXPECT_EQ(HexText(RedirectReply({"ab", 300, std::nullopt})),
            "0101020002"
            "6162"
            "012C");
  DatasourceStatus status;  // every text empty: lengths of 0, the flag at offset 4
  status.channelState = 2;
  // In order: 05 02, web-params length 0000, the connected flag 00, state 02, close reason 00, and
  // extended length 0000.
  EXPECT_EQ(HexText(DatasourceStatusPayload(status)),
            "0502"
            "0000"
            "00"
            "02"
            "00"
            "0000");
  // A data payload is 05 01 followed by the raw bytes.
  EXPECT_EQ(HexText(DataPayload("A")), "050141");
}

TEST(Wire, Utf8ToWindows1251) {
  // ASCII passes through unchanged; a character outside the code page and a broken UTF-8 sequence
  // each become one '?'.
  EXPECT_EQ(Utf8ToWindows1251("AZ az 09"), "AZ az 09");
  EXPECT_EQ(Utf8ToWindows1251("АЯаяЁё№€"), "\xC0\xDF\xE0\xFF\xA8\xB8\xB9\x88");
  EXPECT_EQ(Utf8ToWindows1251("中"), "?");           // not in the code page
  EXPECT_EQ(Utf8ToWindows1251("\x80x\xD0"), "?x?");  // stray and cut sequences
}

TEST(Wire, HexText) {
  // Both letter cases are accepted. An odd digit count, or any character that is not a hex digit
  // (a sign or a space included), throws.
  EXPECT_EQ(ParseHex("00aFFf"), ByteString("\x00\xAF\xFF", 3));
  EXPECT_THROW(ParseHex("abc"), std::invalid_argument);
  for (const char* bad : {"zz", "-1", "+1", " 1"}) EXPECT_THROW(ParseHex(bad), std::invalid_argument) << bad;
}

}  // namespace
}  // namespace orv::relaysim
