/*
 * Builds a command name from the first one or two words, checks the exact word count, opens the
 * registry and performs one change or listing. Errors travel as exceptions: UsageError for wrong
 * words and RegistryError from the registry, which RunAdminCommand turns into exit codes 2 and 1.
 * Each command opens its own registry for the duration of that one call.
 */
#include "relay-service/relay_admin.h"

#include <ostream>

#include "relay-service/tunnel_registry.h"
#include "relay/device_link.h"

namespace orv::relayd {
namespace {

// Admin commands wait this long for the service or another command to let go of the registry.
constexpr int kAdminBusyMs = 3000;

// UsageError is not a std::exception; only RunAdminCommand catches it.
struct UsageError {
  std::string text;
};

void Expect(const std::vector<std::string>& args, size_t count, const char* usage) {
  // The count must match exactly, and the message quotes the command's usage.
  if (args.size() != count) throw UsageError{std::string("usage: orvalis-relay [--config FILE] ") + usage};
}

TunnelRegistry Open(const RelayConfig& config, TunnelRegistry::OpenMode mode) {
  // Waits up to kAdminBusyMs for the registry to become free.
  return TunnelRegistry(config.registry, config.HashSecretPath(), mode, kAdminBusyMs);
}

int Run(const std::vector<std::string>& args, const RelayConfig& config, std::ostream& out, std::ostream& err) {
  // "init" takes no second word, so {"init", "x"} stays "init" and Expect rejects it; {"tunnel",
  // "list"} becomes "tunnel list", and a lone "tunnel" matches no command.
  const std::string command = args[0] + (args.size() > 1 && args[0] != "init" ? " " + args[1] : "");
  if (command == "init") {
    Expect(args, 1, "init");
    TunnelRegistry registry = Open(config, TunnelRegistry::OpenMode::CreateIfMissing);
    err << "the registry " << registry.Path() << " is ready (schema version " << kRegistrySchemaVersion << ")\n";
    return 0;
  }
  if (command == "tunnel add") {
    // --com-port is accepted only as the fourth word; four words with anything else there fail the
    // three-word check.
    const bool comPort = args.size() == 4 && args[3] == "--com-port";
    if (!comPort) Expect(args, 3, "tunnel add NAME [--com-port]");
    TunnelRegistry registry = Open(config, TunnelRegistry::OpenMode::ExistingOnly);
    const std::string key = registry.AddTunnel(args[2], comPort ? 1 : 0);
    // The key goes alone to out, with a flush, so a script can capture just the key.
    out << key << std::endl;
    err << "tunnel \"" << args[2] << "\" added" << (comPort ? " (the program adds a COM port for it)" : "")
        << ". Its key is shown this once: give it to the desktop's user; the registry keeps only a hash.\n";
    return 0;
  }
  if (command == "tunnel list") {
    Expect(args, 2, "tunnel list");
    TunnelRegistry registry = Open(config, TunnelRegistry::OpenMode::ExistingOnly);
    out << "NAME\tINTERFACE\tDEVICE\n";
    // Interface 1 is shown as com-port and any other value as none; a tunnel without a device
    // shows "-".
    for (const TunnelRecord& tunnel : registry.Tunnels())
      out << tunnel.name << '\t' << (tunnel.localInterface == 1 ? "com-port" : "none") << '\t'
          << (tunnel.device.empty() ? "-" : tunnel.device) << '\n';
    return 0;
  }
  if (command == "tunnel remove") {
    Expect(args, 3, "tunnel remove NAME");
    Open(config, TunnelRegistry::OpenMode::ExistingOnly).RemoveTunnel(args[2]);
    err << "tunnel \"" << args[2] << "\" removed; its connections are closed\n";
    return 0;
  }
  if (command == "tunnel rekey") {
    Expect(args, 3, "tunnel rekey NAME");
    const std::string key = Open(config, TunnelRegistry::OpenMode::ExistingOnly).RekeyTunnel(args[2]);
    out << key << std::endl;
    err << "tunnel \"" << args[2] << "\" has a new key, shown this once; the old key no longer works\n";
    return 0;
  }
  if (command == "device set") {
    Expect(args, 4, "device set TUNNEL IDENTITY");
    // The identity is checked before the registry opens, so an invalid identity changes nothing.
    if (!ValidDeviceIdentity(args[3]))
      throw UsageError{"a device identity is 1 to " + std::to_string(kMaxIdentityLength) +
                       " printable ASCII characters without blanks"};
    Open(config, TunnelRegistry::OpenMode::ExistingOnly).SetDevice(args[2], args[3]);
    err << "tunnel \"" << args[2] << "\" now takes the device " << args[3] << '\n';
    return 0;
  }
  throw UsageError{"unknown command: " + command + " (see orvalis-relay --help)"};
}

}  // namespace

bool IsAdminCommand(const std::vector<std::string>& args) {
  // Only the first word decides; "tunnel foo" still counts as an admin command and then gets a
  // usage error.
  return !args.empty() && (args[0] == "init" || args[0] == "tunnel" || args[0] == "device");
}

int RunAdminCommand(const std::vector<std::string>& args, const RelayConfig& config, std::ostream& out,
                    std::ostream& err) {
  try {
    if (args.empty()) throw UsageError{"no command (see orvalis-relay --help)"};
    return Run(args, config, out, err);
  } catch (const UsageError& e) {
    err << "orvalis-relay: " << e.text << '\n';
    return 2;
  } catch (const RegistryError& e) {
    err << "orvalis-relay: " << e.what() << '\n';
    return 1;
  }
}

}  // namespace orv::relayd
