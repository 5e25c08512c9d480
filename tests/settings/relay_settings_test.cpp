// The relay service settings: which addresses are accepted, and their save into section Relay.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "settings/relay_settings.h"
#include "support/test_support.h"
#include "tests/settings/config_test_support.h"

namespace orv {
namespace {

using test::ReadRawFile;
using test::TempFolder;
using test::WriteRawFile;
using ::testing::ElementsAre;
using ::testing::Pair;

// One row of the address table. When `fault` is nullopt, CheckRelayServer must report no problem.
// When `part` is non-empty, the problem's quoted part must equal it exactly. When it is empty, the
// part is not compared.
struct AddressCase {
  const char* name;
  std::string text;
  std::optional<RelayServerFault> fault;  // nullopt: accepted
  const char* part = "";                  // what the refusal quotes, where the case says
};

// 63 characters is the longest label the table accepts and 64 the shortest it refuses. NameOf253
// is 63+1+63+1+63+1+61 = 253 characters and passes. NameOf254 replaces the 61 with 62, giving 254,
// and must fail with kLongName rather than kLongLabel, because no single label there exceeds 63.
const std::string kLabel63(63, 'a');
const std::string kLabel64(64, 'a');

// Accepted addresses come first, then one or more refusals per fault. PortBeyond64Bits expects the
// plain out-of-range fault even though its digits cannot fit in 64 bits. Colon forms with IPv6
// shapes are expected to report kIPv6 rather than a port fault.
const AddressCase kAddressCases[] = {
    {"HostName", "relay.example.net", std::nullopt},
    {"HostNameWithPort", "relay.example.net:12892", std::nullopt},
    {"SingleLabel", "localhost", std::nullopt},
    {"LettersOfBothCasesDigitsAndHyphens", "Relay-1.3com.EXAMPLE", std::nullopt},
    {"LabelOf63", kLabel63 + ".net", std::nullopt},
    {"NameOf253", kLabel63 + "." + kLabel63 + "." + kLabel63 + "." + std::string(61, 'b'), std::nullopt},
    {"IPv4", "127.0.0.1", std::nullopt},
    {"IPv4WithLowestPort", "10.0.0.255:1", std::nullopt},
    {"HighestPort", "h:65535", std::nullopt},
    {"Empty", "", RelayServerFault::kEmpty},
    {"PortZero", "h:0", RelayServerFault::kPortOutOfRange, "0"},
    {"Port65536", "h:65536", RelayServerFault::kPortOutOfRange, "65536"},
    {"PortBeyond64Bits", "h:99999999999999999999999", RelayServerFault::kPortOutOfRange},
    {"ColonWithoutPort", "host:", RelayServerFault::kNoPort},
    {"PortWithoutHost", ":80", RelayServerFault::kNoHost},
    {"SignedPort", "h:+80", RelayServerFault::kPortNotNumber, "+80"},
    {"NegativePort", "h:-1", RelayServerFault::kPortNotNumber},
    {"LetterInPort", "h:8o", RelayServerFault::kPortNotNumber, "8o"},
    {"TwoPorts", "host:1:2", RelayServerFault::kPortNotNumber, "1:2"},
    {"LeadingSpace", " host", RelayServerFault::kBlank},
    {"SpaceBeforePort", "host :80", RelayServerFault::kBlank},
    {"SpaceInside", "re lay.net", RelayServerFault::kBlank},
    {"Tab", "host\t", RelayServerFault::kBlank},
    {"IPv6InBracketsWithPort", "[::1]:12892", RelayServerFault::kIPv6},
    {"IPv6InBrackets", "[::1]", RelayServerFault::kIPv6},
    {"BareIPv6Loopback", "::1", RelayServerFault::kIPv6},
    {"BareIPv6", "2001:db8::1", RelayServerFault::kIPv6},
    {"LinkLocalIPv6WithZone", "fe80::1%eth0", RelayServerFault::kIPv6},
    {"Underscore", "my_host", RelayServerFault::kBadCharacter, "_"},
    {"Cyrillic", "релей.рф", RelayServerFault::kBadCharacter, "р"},
    {"Quote", "\"host\"", RelayServerFault::kBadCharacter, "\""},
    {"DoubledDot", "a..net", RelayServerFault::kEmptyLabel},
    {"LeadingDot", ".net", RelayServerFault::kEmptyLabel},
    {"TrailingDot", "relay.net.", RelayServerFault::kEmptyLabel},
    {"LabelOf64", kLabel64 + ".net", RelayServerFault::kLongLabel},
    {"NameOf254", kLabel63 + "." + kLabel63 + "." + kLabel63 + "." + std::string(62, 'b'), RelayServerFault::kLongName},
    {"LeadingHyphen", "-relay.net", RelayServerFault::kHyphenAtEdge, "-relay"},
    {"TrailingHyphen", "relay-.net", RelayServerFault::kHyphenAtEdge, "relay-"},
    {"OctetAbove255", "256.0.0.1", RelayServerFault::kBadIPv4, "256.0.0.1"},
    {"ThreeOctets", "10.0.1", RelayServerFault::kBadIPv4},
    {"FiveOctets", "1.2.3.4.5", RelayServerFault::kBadIPv4},
    {"OctalLookingOctet", "010.0.0.1", RelayServerFault::kBadIPv4},  // the resolver would read 8.0.0.1
    {"BareNumber", "2130706433", RelayServerFault::kBadIPv4},
    {"NumericLastLabel", "relay.42", RelayServerFault::kBadIPv4},
};

class RelayAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(RelayAddressTest, IsAcceptedOrRefusedWithItsReason) {
  const AddressCase& c = GetParam();
  const std::optional<RelayServerProblem> problem = CheckRelayServer(c.text);
  // Acceptance must agree before anything else is compared. The input text is streamed so a
  // failure shows which address disagreed.
  ASSERT_EQ(problem.has_value(), c.fault.has_value()) << c.text;
  if (!problem) return;
  EXPECT_EQ(problem->fault, *c.fault);
  // Only the first character is tested, so an empty `part` skips the comparison.
  if (*c.part) {
    EXPECT_EQ(problem->part, c.part);
  }
}

// Each table row becomes its own test instance, named by the test support name generator.
INSTANTIATE_TEST_SUITE_P(Cases, RelayAddressTest, ::testing::ValuesIn(kAddressCases), test::ByCaseName());

// The settings file that records its writes.
class RecordingIniFile final : public IniFileOver {
 public:
  // Wraps a real file opened at `file`. Reads pass through to it; only the overridden writes are
  // intercepted.
  explicit RecordingIniFile(const std::filesystem::path& file) : IniFileOver(OpenIniFile(file)) {}
  std::vector<std::string> writes;

 protected:
  // Records without forwarding, so a WriteString or EraseSection made through this wrapper never
  // reaches the file. A save that used them would show up both in `writes` and as unchanged file
  // content.
  void DoWriteString(std::string_view section, std::string_view key, std::string_view) override {
    Record("WriteString " + std::string(section) + "/" + std::string(key));
  }
  void DoEraseSection(std::string_view section) override { Record("EraseSection " + std::string(section)); }
  void DoReplaceSection(std::string_view section,
                        const std::vector<std::pair<std::string, std::string>>& values) override {
    // The only write kind that is both recorded and forwarded. Tests can therefore check the log
    // and the resulting file together.
    Record("ReplaceSection " + std::string(section));
    Inner().ReplaceSection(section, values);
  }

 private:
  void Record(std::string write) { writes.push_back(std::move(write)); }
};

class RelaySaveTest : public ::testing::Test {
 protected:
  TempFolder folder_;
  // Declared after folder_, so the folder already exists when this path is built from it.
  const std::filesystem::path file_ = folder_ / "settings.cfg";
  // 32 hexadecimal digits in mixed case; the test expects that to be accepted and stored as given.
  const std::string key_ = "000102030405060708090A0B0C0D0e0f";
};

TEST_F(RelaySaveTest, ReplacesBothValuesInOneWriteAndKeepsTheSectionsOtherKeysAsTheyRead) {
  // The keys use odd spelling and are written with CRLF line ends. One value has blanks around
  // quotes, another has quotes inside quotes, and a second section holds a same-named key that
  // must stay untouched.
  WriteRawFile(file_,
               "[Relay]\r\nNote=  \" spaced \"  \r\ninitialkey=old\r\nQuoted=\"'single'\"\r\n"
               "defaultSERVER=old.example\r\nLast=x\r\n[Other]\r\nDefaultServer=keep\r\n");
  const auto before = OpenIniFile(file_)->ReadSectionValues("Relay");
  RecordingIniFile ini(file_);
  SaveRelaySettings(ini, "relay.example.net:12900", key_);
  // Both values must reach the file through a single ReplaceSection, with no separate per-key
  // writes.
  EXPECT_THAT(ini.writes, ElementsAre("ReplaceSection Relay"));
  const auto file = OpenIniFile(file_);
  // Existing keys keep their place and spelling; the others read exactly as before.
  EXPECT_THAT(file->ReadSectionValues("Relay"),
              ElementsAre(Pair("Note", before[0].second), Pair("initialkey", key_), Pair("Quoted", "'single'"),
                          Pair("defaultSERVER", "relay.example.net:12900"), Pair("Last", "x")));
  // Outer blanks are dropped and the quotes removed while the inner blanks stay; the same value is
  // expected after the save.
  EXPECT_EQ(before[0].second, " spaced ");
  EXPECT_EQ(file->ReadString("Other", "DefaultServer", ""), "keep");
  EXPECT_EQ(ReadDefaultRelayServer(*file), "relay.example.net:12900");
  // The stored text is returned as the bytes its hex digits encode.
  EXPECT_EQ(ReadInitialRelayKey(*file), test::FromHex(key_));
}

TEST_F(RelaySaveTest, AFileWithoutTheSectionGetsBothKeys) {
  RecordingIniFile ini(file_);
  SaveRelaySettings(ini, "10.0.0.1", key_);
  EXPECT_THAT(ini.writes, ElementsAre("ReplaceSection Relay"));
  // With no Relay section, the two keys are added in this order under their canonical spelling.
  EXPECT_THAT(OpenIniFile(file_)->ReadSectionValues("Relay"),
              ElementsAre(Pair("DefaultServer", "10.0.0.1"), Pair("InitialKey", key_)));
}

TEST_F(RelaySaveTest, ABadValueIsRefusedBeforeAnythingIsWritten) {
  const std::string before = "[Relay]\r\nDefaultServer=old.example\r\nInitialKey=old\r\n";
  // Refused inputs, in order: port 0, an IPv6 server, 31 and 34 hex digits, a non-hex character,
  // and an empty key.
  const struct {
    std::string server, key;
  } cases[] = {
      {"relay.example.net:0", key_},
      {"[::1]:80", key_},
      {"relay.example.net", key_.substr(1)},
      {"relay.example.net", key_ + "00"},
      {"relay.example.net", "0g0102030405060708090A0B0C0D0e0f"},
      {"relay.example.net", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + " " + c.key);
    // The file is rewritten before each case so every refusal is compared against the same bytes.
    WriteRawFile(file_, before);
    RecordingIniFile ini(file_);
    // The throw must come before any write. Both the write log and the raw bytes are checked for
    // this.
    EXPECT_THROW(SaveRelaySettings(ini, c.server, c.key), std::invalid_argument);
    EXPECT_TRUE(ini.writes.empty());
    EXPECT_EQ(ReadRawFile(file_), before);
  }
}

}  // namespace
}  // namespace orv
