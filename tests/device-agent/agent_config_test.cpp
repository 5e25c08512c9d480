/*
 * Tests how the device agent reads its settings. ParseAgentCommandLine takes the serial port,
 * relay and identity from options. It reads a config file through the given ReadTextFile only when
 * one of them is missing or --config names a file. Options override file values, and bad input is
 * refused with an AgentConfigError whose message is checked in full. ReadAgentConfigFile is run
 * against a real temporary directory for a good file, a missing path, a directory and an oversized
 * file.
 */
#include "device-agent/agent_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace orv {
namespace {

// A reader of one file, "agent.conf" with `text`; any other path does not exist.
ReadTextFile OneFile(std::optional<std::string> text, std::vector<std::string>* asked = nullptr) {
  // Records each path asked for, so a test can prove whether the file was read.
  return [text, asked](const std::string& path) {
    if (asked) asked->push_back(path);
    if (!text || path != "agent.conf") throw AgentConfigError("cannot read " + path + ": the file does not exist");
    return *text;
  };
}

// Gives all three required values, so no file is needed; With appends extra arguments after them.
const std::vector<std::string> kAllThree = {"--serial-port",      "/dev/ttyUSB0", "--relay",
                                            "relay.example:7001", "--identity",   "356938035643809"};

TEST(AgentCommandLine, AllThreeOptionsNeedNoFile) {
  std::vector<std::string> asked;
  const AgentCommandLine line = ParseAgentCommandLine(kAllThree, OneFile(std::nullopt, &asked));
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(line.command, AgentCommand::Run);
  EXPECT_EQ(line.config.serialPort, "/dev/ttyUSB0");
  EXPECT_EQ(line.config.relayHost, "relay.example");
  EXPECT_EQ(line.config.relayPort, 7001);
  EXPECT_EQ(line.config.identity, "356938035643809");
  // With no line settings given anywhere, the default-constructed LineSettings is used.
  EXPECT_EQ(line.config.line, LineSettings{});
}

TEST(AgentCommandLine, ReadsTheDefaultFileWhenAnOptionIsMissing) {
  std::vector<std::string> asked;
  // Only the identity is given, so the parser asks for kDefaultAgentConfigPath. This reader has no
  // such file and throws.
  EXPECT_THROW(ParseAgentCommandLine({"--identity", "X1"}, OneFile(std::nullopt, &asked)), AgentConfigError);
  EXPECT_THAT(asked, ::testing::ElementsAre(std::string(kDefaultAgentConfigPath)));
}

TEST(AgentCommandLine, FileWithOptionsOnTop) {
  // Covers a comment line, a blank line, a CRLF ending, blanks around a key and value, a bracketed
  // IPv6 relay and a capitalised parity word, all of which are accepted.
  const std::string file =
      "# the agent on the bench\n"
      "\n"
      "serial_port = /dev/ttyACM0\r\n"
      "  relay=[2001:db8::7]:7001  \n"
      "identity = FILE-ID\n"
      "speed = 115200\n"
      "data_bits = 7\n"
      "parity = Even\n"
      "stop_bits = 2\n";
  // Both the separate and the "=" forms of --config and --identity are tried; in both, the
  // option's identity wins over the file's.
  for (const char* configOption : {"--config", "--config="}) {
    std::vector<std::string> args;
    if (std::string(configOption) == "--config") {
      args = {"--config", "agent.conf", "--identity=OPTION-ID"};
    } else {
      args = {"--config=agent.conf", "--identity", "OPTION-ID"};
    }
    const AgentCommandLine line = ParseAgentCommandLine(args, OneFile(file));
    EXPECT_EQ(line.config.serialPort, "/dev/ttyACM0");
    EXPECT_EQ(line.config.relayHost, "2001:db8::7");
    EXPECT_EQ(line.config.relayPort, 7001);
    EXPECT_EQ(line.config.identity, "OPTION-ID");
    EXPECT_EQ(line.config.line, (LineSettings{115200, 7, LineParity::Even, 2}));
  }
}

TEST(AgentCommandLine, HelpAndVersion) {
  // --help, -h and --version need no other option and no file; this reader would throw if the
  // parser tried to read one.
  EXPECT_EQ(ParseAgentCommandLine({"--help"}, OneFile(std::nullopt)).command, AgentCommand::Help);
  EXPECT_EQ(ParseAgentCommandLine({"-h"}, OneFile(std::nullopt)).command, AgentCommand::Help);
  EXPECT_EQ(ParseAgentCommandLine({"--version"}, OneFile(std::nullopt)).command, AgentCommand::Version);
  EXPECT_THAT(AgentUsage(), ::testing::HasSubstr("--serial-port PATH"));
}

struct BadCase {
  const char* name;
  std::vector<std::string> args;
  std::optional<std::string> file;  // the text of agent.conf
  const char* message;
};

// Test names and failures show the case by its name.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadAgentConfig : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadAgentConfig, IsRefusedWithAClearMessage) {
  const BadCase& c = GetParam();
  try {
    // Any return means the input was accepted, which fails the case.
    ParseAgentCommandLine(c.args, OneFile(c.file));
    FAIL() << "accepted";
  } catch (const AgentConfigError& e) {
    EXPECT_EQ(std::string(e.what()), c.message);
  }
}

std::vector<std::string> With(std::vector<std::string> args) {
  std::vector<std::string> all = kAllThree;
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

const std::vector<std::string> kFileOnly = {"--config", "agent.conf"};
const std::string kGoodFile = "serial_port = /dev/ttyUSB0\nrelay = relay.example:7001\nidentity = ID1\n";

// File errors name the file and line, and line numbers count comments and blank lines: baud on the
// third line reports 3, and a line after the three lines of kGoodFile reports 4. A "#" after a
// value stays part of the value, so its blank makes the identity invalid. The file's relay is
// checked even when --relay replaces it. A missing file is reported with the default path when no
// --config is given.
INSTANTIATE_TEST_SUITE_P(
    Inputs, BadAgentConfig,
    ::testing::Values(
        BadCase{"unknown_option", With({"--baud", "9600"}), std::nullopt, "unknown option --baud"},
        BadCase{"stray_argument", With({"/dev/ttyS0"}), std::nullopt, "unexpected argument '/dev/ttyS0'"},
        BadCase{"value_missing", {"--relay"}, std::nullopt, "--relay needs a value"},
        BadCase{"option_twice", With({"--identity", "OTHER"}), std::nullopt, "--identity is given twice"},
        BadCase{"relay_without_port",
                {"--serial-port", "/dev/ttyS0", "--identity", "A", "--relay", "relay.example"},
                std::nullopt,
                "--relay: must be HOST:PORT"},
        BadCase{"relay_port_zero",
                {"--serial-port", "/dev/ttyS0", "--identity", "A", "--relay", "h:0"},
                std::nullopt,
                "--relay: the port must be a number from 1 to 65535"},
        BadCase{"relay_port_too_large",
                {"--serial-port", "/dev/ttyS0", "--identity", "A", "--relay", "h:65536"},
                std::nullopt,
                "--relay: the port must be a number from 1 to 65535"},
        BadCase{"relay_port_not_a_number",
                {"--serial-port", "/dev/ttyS0", "--identity", "A", "--relay", "h:http"},
                std::nullopt,
                "--relay: the port must be a number from 1 to 65535"},
        BadCase{"ipv6_without_brackets",
                {"--serial-port", "/dev/ttyS0", "--identity", "A", "--relay", "::1:7001"},
                std::nullopt,
                "--relay: an IPv6 address goes in brackets: [ADDRESS]:PORT"},
        BadCase{"ipv6_bracket_not_closed",
                {"--serial-port", "/dev/ttyS0", "--identity", "A", "--relay", "[::1]7001"},
                std::nullopt,
                "--relay: must be [IPv6 address]:PORT"},
        BadCase{"host_with_blank",
                {"--serial-port", "/dev/ttyS0", "--identity", "A", "--relay", "a b:7001"},
                std::nullopt,
                "--relay: the host has a character a host name cannot have"},
        BadCase{"identity_with_blank",
                {"--serial-port", "/dev/ttyS0", "--relay", "h:1", "--identity", "my modem"},
                std::nullopt,
                "--identity: must be 1 to 64 printable characters without blanks"},
        BadCase{"identity_too_long",
                {"--serial-port", "/dev/ttyS0", "--relay", "h:1", "--identity", std::string(65, '7')},
                std::nullopt,
                "--identity: must be 1 to 64 printable characters without blanks"},
        BadCase{"relative_serial_port",
                {"--serial-port", "ttyUSB0", "--relay", "h:1", "--identity", "A"},
                std::nullopt,
                "--serial-port: must be an absolute path such as /dev/ttyUSB0"},
        BadCase{"no_file_for_the_rest",
                {"--identity", "A"},
                std::nullopt,
                "cannot read /etc/orvalis-device-agent/agent.conf: the file does not exist"},
        BadCase{"named_file_missing",
                {"--config", "missing.conf"},
                std::nullopt,
                "cannot read missing.conf: the file does not exist"},
        BadCase{"file_lacks_identity", kFileOnly, "serial_port = /dev/ttyUSB0\nrelay = h:1\n",
                "no identity: give --identity or set identity in agent.conf"},
        BadCase{"file_lacks_serial_port", kFileOnly, "relay = h:1\nidentity = A\n",
                "no serial port: give --serial-port or set serial_port in agent.conf"},
        BadCase{"line_without_equals", kFileOnly, kGoodFile + "verbose\n", "agent.conf:4: expected key = value"},
        BadCase{"unknown_key", kFileOnly, "# comment\n\nbaud = 9600\n" + kGoodFile, "agent.conf:3: unknown key 'baud'"},
        BadCase{"key_twice", kFileOnly, kGoodFile + "relay = other:7001\n", "agent.conf:4: relay is given twice"},
        BadCase{"empty_value", kFileOnly, "identity =\n", "agent.conf:1: identity has no value"},
        BadCase{"bad_relay_in_file", kFileOnly, "relay = relay.example\n", "agent.conf:1: relay: must be HOST:PORT"},
        BadCase{"bad_serial_port_in_file", kFileOnly, "serial_port = COM3\n",
                "agent.conf:1: serial_port: must be an absolute path such as /dev/ttyUSB0"},
        BadCase{"inline_comment_is_not_one", kFileOnly, "identity = A1 # the modem\n",
                "agent.conf:1: identity: must be 1 to 64 printable characters without blanks"},
        BadCase{"speed_word", kFileOnly, kGoodFile + "speed = fast\n",
                "agent.conf:4: speed: must be a number from 1 to 2147483647"},
        BadCase{"data_bits_nine", kFileOnly, kGoodFile + "data_bits = 9\n",
                "agent.conf:4: data_bits: must be 5, 6, 7 or 8"},
        BadCase{"parity_mark", kFileOnly, kGoodFile + "parity = mark\n",
                "agent.conf:4: parity: must be none, odd or even"},
        BadCase{"stop_bits_half", kFileOnly, kGoodFile + "stop_bits = 1.5\n",
                "agent.conf:4: stop_bits: must be 1 or 2"},
        BadCase{"file_checked_even_where_overridden",
                {"--config", "agent.conf", "--relay", "h:1"},
                "serial_port = /dev/ttyUSB0\nrelay = nohost\nidentity = ID1\n",
                "agent.conf:2: relay: must be HOST:PORT"}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

// Each test gets its own directory under the temp path, named by the run's random seed and the
// test name so that runs do not share it; it is removed before and after the test.
class ConfigFileOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("orv-agent-config-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears leftovers from an earlier run that stopped before TearDown.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns the error message, or "read" when the file was read, so one comparison checks each
  // refusal.
  std::string Message(const std::string& path) {
    try {
      ReadAgentConfigFile(path);
    } catch (const AgentConfigError& e) {
      return e.what();
    }
    return "read";
  }

  std::filesystem::path dir_;
};

TEST_F(ConfigFileOnDisk, ReadsAFileAndRefusesWhatIsNotOne) {
  const std::string file = (dir_ / "agent.conf").string();
  // The temporary ofstream is flushed and closed at the end of the statement, before the file is
  // read back.
  std::ofstream(file) << "identity = A1\n";
  EXPECT_EQ(ReadAgentConfigFile(file), "identity = A1\n");

  const std::string missing = (dir_ / "missing.conf").string();
  EXPECT_EQ(Message(missing), "cannot read " + missing + ": the file does not exist");
  // A directory exists but is refused with its own message.
  EXPECT_EQ(Message(dir_.string()), "cannot read " + dir_.string() + ": it is not a file");
  const std::string large = (dir_ / "large.conf").string();
  // 65 × 1024 bytes is refused as too large, so the size limit lies below that.
  std::ofstream(large) << std::string(65 * 1024, '#');
  EXPECT_EQ(Message(large), "cannot read " + large + ": it is too large for a config file");
}

}  // namespace
}  // namespace orv
