#pragma once
// What the agent is told to do: its command line and its `key = value` config file.
//   orvalis-device-agent [--config FILE] [--serial-port PATH] [--relay HOST:PORT] [--identity ID]
// Options override the file; without --config and with all three given, no file is read.
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "device-agent/line_port.h"

namespace orv {

constexpr std::string_view kDefaultAgentConfigPath = "/etc/orvalis-device-agent/agent.conf";

// A bad command line or config file; the message names the option or the file and line.
class AgentConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct AgentConfig {
  std::string serialPort;  // an absolute path
  std::string relayHost;   // a host name or an address (IPv6 without its brackets)
  uint16_t relayPort = 0;
  std::string identity;
  LineSettings line;  // until the desktop program sets its own
};

enum class AgentCommand { Run, Help, Version };

struct AgentCommandLine {
  AgentCommand command = AgentCommand::Run;
  AgentConfig config;
};

// The whole text of a file; throws AgentConfigError naming the path when it cannot be read.
using ReadTextFile = std::function<std::string(const std::string& path)>;
std::string ReadAgentConfigFile(const std::string& path);

// The arguments after the program's name. Throws AgentConfigError.
AgentCommandLine ParseAgentCommandLine(const std::vector<std::string>& args,
                                       const ReadTextFile& readFile = ReadAgentConfigFile);

// The keys serial_port, relay, identity, speed, data_bits, parity, stop_bits, each at most once, over
// `config`; `#` starts a comment line. Errors read "<fileName>:<line>: ...". Throws AgentConfigError.
void ParseAgentConfigText(std::string_view text, std::string_view fileName, AgentConfig& config);

// "host:port", "[IPv6]:port"; the port from 1 to 65535. Throws AgentConfigError (without a place).
void ParseRelayAddress(std::string_view text, AgentConfig& config);

std::string AgentUsage();

}  // namespace orv
