#pragma once
// The real port pairs and slot workers behind TunnelServices.
#include <functional>
#include <memory>

#include "pairs/pair_services.h"
#include "session/session_settings.h"
#include "tunnels/tunnel_services.h"

namespace orv {

// Pairs through TC0cPortsHandler on `services` (the platform's by default).
std::unique_ptr<PairAccess> NewPairAccess(PairServices& services);
// TComPortThread, TOrvalisThread (with the relay settings read at each start) and TcpServerSlot.
std::unique_ptr<WorkerFactory> NewWorkerFactory(std::function<RelaySettings()> relaySettings);

}  // namespace orv
