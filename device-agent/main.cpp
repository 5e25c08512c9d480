// orvalis-device-agent: carries one serial port of this computer to an Orvalis relay service.
//   orvalis-device-agent [--config FILE] [--serial-port PATH] [--relay HOST:PORT] [--identity ID]
// Logs one line per event on stderr; SIGTERM or SIGINT closes everything and exits with 0.
#include <asio.hpp>
#include <csignal>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "base/program_version.h"
#include "device-agent/agent_config.h"
#include "device-agent/device_agent.h"

int main(int argc, char** argv) {
  orv::AgentCommandLine line;
  try {
    line = orv::ParseAgentCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const orv::AgentConfigError& e) {
    std::cerr << "orvalis-device-agent: " << e.what() << "\n" << orv::AgentUsage();
    return 2;
  }
  if (line.command == orv::AgentCommand::Help) {
    std::cout << orv::AgentUsage();
    return 0;
  }
  if (line.command == orv::AgentCommand::Version) {
    std::cout << "orvalis-device-agent " << orv::kProgramVersion << "\n";
    return 0;
  }

  try {
    asio::io_context io;
    orv::DeviceAgentOptions options;
    options.serialPort = line.config.serialPort;
    options.relayHost = line.config.relayHost;
    options.relayPort = line.config.relayPort;
    options.identity = line.config.identity;
    options.line = line.config.line;
    orv::DeviceAgent agent(io, std::move(options), orv::PlatformLinePort());

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](asio::error_code ec, int) {
      if (ec) return;
      agent.Stop();
      io.stop();  // a name lookup still running cannot be cut short; nothing else is left to wait for
    });
    agent.Start();
    io.run();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "orvalis-device-agent: " << e.what() << "\n";
    return 1;
  }
}
