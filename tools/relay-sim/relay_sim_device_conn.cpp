/*
 * Bridges one simulated device socket to its tunnel. Bytes read from the device go through the
 * server to the tunnel's clients, and bytes given to SendRaw go out unchanged. Reading pauses
 * while those clients are backlogged.
 */
#include "relay_sim_device_conn.h"

#include <utility>

#include "core/trafficMonU.h"
#include "relay_sim_server_core.h"

namespace orv::relaysim {

DeviceConn::DeviceConn(ServerCore& server, asio::ip::tcp::socket socket, uint64_t id, ByteString tunnelKey)
    : Endpoint(server, std::move(socket), id, "device"), tunnelKey_(std::move(tunnelKey)) {}

void DeviceConn::Begin(const std::string& peer) {
  Record line = Line("device_connect");
  line["tunnel_key"] = tunnelKey_;
  line["peer"] = peer;
  server_.Emit(line);
  MaybeRead();
}

void DeviceConn::SendRaw(std::string_view bytes) {
  Queue(ByteString(bytes));
  if (server_.Recording()) Note("out", bytes);
}

// MaybeRead checks this before each read, so the device is not read while any of the tunnel's
// clients is over its write limit.
bool DeviceConn::ReadBlocked() const { return server_.ClientsBacklogged(tunnelKey_); }

// This device's output is down to the low-water mark, so the tunnel's paused clients may read
// again. MaybeRead restarts this device's own read if it is no longer blocked.
void DeviceConn::OnDrained() {
  server_.ResumeTunnel(tunnelKey_);
  MaybeRead();
}

void DeviceConn::OnBytes(std::string_view bytes) {
  if (server_.Recording()) Note("in", bytes);
  server_.ToClients(tunnelKey_, bytes);
}

// The device bit keeps this id apart from the client id with the same number.
void DeviceConn::OnClosed() { server_.Forget(id_ | kDeviceBit, tunnelKey_, this); }

void DeviceConn::Note(const char* dir, std::string_view bytes) {
  Record line = Line("device_data");
  line["dir"] = dir;
  server_.AddDataBytes(line, bytes);
  server_.Emit(line);
}

}  // namespace orv::relaysim
