#pragma once
// The admin commands on the registry: init, tunnel add/list/remove/rekey, device set. They work while
// the service runs (it sees each change within a second) and change nothing when they fail.
#include <iosfwd>
#include <string>
#include <vector>

#include "relay-service/relay_config.h"

namespace orv::relayd {

// `args` are the words after the options (e.g. {"tunnel", "add", "meter-7", "--com-port"}). A new tunnel
// key goes alone to `out`, once; everything else a person reads goes to `err`. Returns the exit code:
// 0 done, 1 the registry refused or failed (nothing changed), 2 a usage error.
int RunAdminCommand(const std::vector<std::string>& args, const RelayConfig& config, std::ostream& out,
                    std::ostream& err);

// Whether `args` name an admin command (as opposed to `serve`).
bool IsAdminCommand(const std::vector<std::string>& args);

}  // namespace orv::relayd
