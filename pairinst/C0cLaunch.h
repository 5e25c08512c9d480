#pragma once
// Finds com0com's setup utility through the registry and runs it with its output captured.
#include <string>
#include <string_view>

#include "pairinst/captured_run.h"
#include "pairs/registry.h"

namespace orv {

// The install request pairinst makes: one pair, a COM port name on the A side and none on the B side.
inline constexpr const char* kInstallPairArguments =
    "install PortName=COM#,PluginMode=no,ExclusiveMode=no PortName=-,ExclusiveMode=yes,ri=ropen,PluginMode=no";

// Runs the setup utility from com0com's installation folder with `arguments` and returns what it
// printed; empty when the utility is not found or does not start.
std::string runSetupc(std::string_view arguments, RegistryReader& registry, CapturedRunner& runner);
// The same with the run's outcome: started == false when the utility is not found or does not start.
CapturedRun runSetupcCaptured(std::string_view arguments, RegistryReader& registry, CapturedRunner& runner);

}  // namespace orv
