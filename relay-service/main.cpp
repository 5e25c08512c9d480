// orvalis-relay: the relay service (`serve`) and its admin commands on one binary.
#include <iostream>
#include <string>
#include <vector>

#include "base/descriptor_limit.h"
#include "base/program_version.h"
#include "relay-service/relay_admin.h"
#include "relay-service/relay_config.h"
#include "relay-service/relay_service.h"

namespace {

using namespace orv::relayd;

// The usage text is printed on --help and after every command-line error.
const char* const kUsage =
    "usage: orvalis-relay [--config FILE] serve                        run the service\n"
    "       orvalis-relay [--config FILE] init                         make the registry if it is missing\n"
    "       orvalis-relay [--config FILE] tunnel add NAME [--com-port] add a tunnel; prints its new key once\n"
    "       orvalis-relay [--config FILE] tunnel list                  list the tunnels and their devices\n"
    "       orvalis-relay [--config FILE] tunnel remove NAME           remove a tunnel (its connections end)\n"
    "       orvalis-relay [--config FILE] tunnel rekey NAME            give a tunnel a new key; prints it once\n"
    "       orvalis-relay [--config FILE] device set TUNNEL IDENTITY   the device that serves a tunnel\n"
    "       orvalis-relay --version | --help\n"
    "The configuration file is /etc/orvalis-relay/relay.conf unless --config names another.\n";

int Serve(const RelayConfig& config) {
  orv::RaiseDescriptorLimit();  // two sockets a tunnel
  RelayOptions options;
  options.config = config;
  RelayService service(std::move(options));
  std::cout << "orvalis-relay: clients on " << config.clientListen.host << ":" << service.ClientPort() << "\n"
            << "orvalis-relay: devices on " << config.deviceListen.host << ":" << service.DevicePort() << std::endl;
  // Run is expected to block while the service runs; Serve returns 0 when it returns.
  service.Run(true);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Drops the program name, so the remaining words are the options and the command.
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string configPath = kDefaultConfigPath;
  // These flags count only when they are the sole word; "--config x --version" ends up as an
  // unknown command.
  if (args.size() == 1 && (args[0] == "--version" || args[0] == "--help")) {
    if (args[0] == "--version")
      std::cout << "orvalis-relay " << orv::kProgramVersion << "\n";
    else
      std::cout << kUsage;
    return 0;
  }
  // --config is recognized only as the first two words; anywhere else it becomes part of the
  // command.
  if (args.size() >= 2 && args[0] == "--config") {
    configPath = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) {
    std::cerr << "orvalis-relay: no command\n" << kUsage;
    return 2;
  }
  RelayConfig config;
  try {
    // The configuration is loaded before any command, admin ones included, and a bad file exits
    // with 2 like a usage error.
    config = LoadRelayConfig(configPath);
  } catch (const ConfigError& e) {
    std::cerr << "orvalis-relay: " << e.what() << "\n";
    return 2;
  }
  if (IsAdminCommand(args)) return RunAdminCommand(args, config, std::cout, std::cerr);
  // args[0] is safe to read here because the list was checked to be non-empty; "serve" followed by
  // any further word is refused.
  if (args.size() != 1 || args[0] != "serve") {
    std::cerr << "orvalis-relay: unknown command " << args[0] << "\n" << kUsage;
    return 2;
  }
  try {
    // Any exception while starting or running the service exits with 1.
    return Serve(config);
  } catch (const std::exception& e) {
    std::cerr << "orvalis-relay: " << e.what() << "\n";
    return 1;
  }
}
