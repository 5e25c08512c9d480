/*
 * Forwards each public call of RelaySimServer to the ServerCore it owns, so this header needs no
 * asio. The destructor stops the core before the unique_ptr destroys it. DevicePort searches a
 * copy of the device port list one entry at a time and gives nullopt for a key with no tcp device.
 */
#include "relay_sim_server.h"

#include <memory>
#include <utility>

#include "relay_sim_server_core.h"

namespace orv::relaysim {

RelaySimServer::RelaySimServer(ServerOptions options) : impl_(std::make_unique<ServerCore>(std::move(options))) {}
RelaySimServer::~RelaySimServer() { impl_->Stop(); }
uint16_t RelaySimServer::Port() const { return impl_->Port(); }
std::string RelaySimServer::Address() const { return impl_->Address(); }
std::optional<uint16_t> RelaySimServer::DevicePort(const ByteString& tunnelKey) const {
  for (const auto& [key, port] : impl_->DevicePorts())
    if (key == tunnelKey) return port;
  return std::nullopt;
}
std::vector<std::pair<ByteString, uint16_t>> RelaySimServer::DevicePorts() const { return impl_->DevicePorts(); }
void RelaySimServer::Run(bool stopOnSignals) { impl_->Run(stopOnSignals); }
void RelaySimServer::Start() { impl_->Start(); }
void RelaySimServer::Stop() { impl_->Stop(); }

}  // namespace orv::relaysim
