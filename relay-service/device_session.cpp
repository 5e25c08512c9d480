/*
 * A device connection first waits for its identity line, asks the registry which tunnel that
 * identity serves, and joins that tunnel's LiveTunnel. After that, a plain device's bytes pass
 * straight to the tunnel, while an agent's input is parsed into frames. OnBytes routes each read:
 * before identification it buffers into input_ and calls Identify; afterwards it either forwards
 * the bytes raw or calls Frames. Reads pause while the tunnel reports the desktop backlogged, and
 * OnDrained resumes them. An agent session also runs a keep-alive timer that closes the agent once
 * it has been silent too long.
 */
#include "relay-service/device_session.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "relay-service/live_tunnel.h"
#include "relay-service/relay_service.h"
#include "relay/device_link.h"

namespace orv::relayd {
namespace {

// Data for an agent is cut into frames of at most this many bytes; for example, 40000 bytes become
// pieces of 16384, 16384 and 7232.
constexpr size_t kFramePiece = 16384;

}  // namespace

DeviceSession::DeviceSession(RelayService& service, asio::ip::tcp::socket socket, std::string address, uint64_t number)
    : RelayPeer(service, std::move(socket), std::move(address)), number_(number) {}

void DeviceSession::Log(const std::string& text) const {
  service_.Log("device #" + std::to_string(number_) + " " + address_ +
               (identity_.empty() ? std::string() : " (" + identity_ + ")") + ": " + text);
}

void DeviceSession::Begin() {
  // The timer closes a device that has not finished its hello within identifyMs; once the device
  // is identified, the timer does nothing.
  After(service_.Timings().identifyMs, [this] {
    if (!identified_) Close("it did not name itself in time");
  });
  MaybeRead();
}

void DeviceSession::SendData(std::string_view bytes) {
  // A plain device takes the desktop's bytes unframed.
  if (!agent_) return Queue(std::string(bytes));
  for (size_t at = 0; at < bytes.size(); at += kFramePiece)
    Queue(EncodeDeviceFrame(DeviceFrameKind::Data, bytes.substr(at, kFramePiece)));
}

void DeviceSession::SendSettings(std::string_view text) {
  // A plain device cannot take settings, so they are dropped; the text is cut to the largest frame
  // payload rather than split across frames.
  if (agent_) Queue(EncodeDeviceFrame(DeviceFrameKind::Settings, text.substr(0, kMaxDeviceFramePayload)));
}

bool DeviceSession::ReadBlocked() const {
  // Before identification no tunnel is known, so reads never block.
  if (!identified_) return false;
  const LiveTunnel* tunnel = service_.FindTunnel(tunnelId_);
  return tunnel && tunnel->DeviceReadBlocked(*this);
}

void DeviceSession::OnDrained() {
  // Once this device's queue drains, the tunnel can resume the desktop reads that waited on it;
  // then this session reads again.
  if (LiveTunnel* tunnel = identified_ ? service_.FindTunnel(tunnelId_) : nullptr) tunnel->DeviceDrained(*this);
  MaybeRead();
}

void DeviceSession::OnClosed(const std::string& reason) {
  Log("closed: " + reason);
  if (identified_) {
    // The tunnel hears of the loss first, so it can tell the holder before the tunnel is released.
    if (LiveTunnel* tunnel = service_.FindTunnel(tunnelId_)) tunnel->DeviceGone(*this);
    service_.Release(tunnelId_);
  }
  service_.Forget(number_, false);
}

void DeviceSession::OnBytes(std::string_view bytes) {
  // Any input, raw or framed, counts as hearing from the device; the agent silence check reads
  // this time.
  lastHeard_ = std::chrono::steady_clock::now();
  // An identified plain device is a byte pipe: nothing is buffered or parsed.
  if (identified_ && !agent_) {
    if (LiveTunnel* tunnel = service_.FindTunnel(tunnelId_)) tunnel->DeviceData(*this, bytes);
    return;
  }
  input_.append(bytes);
  if (!identified_) return Identify();
  Frames();
}

void DeviceSession::Identify() {
  DeviceHello hello;
  size_t length = 0;
  // The hello length lets any bytes after the hello line stay in input_.
  switch (ScanDeviceHello(input_, hello, length)) {
    case HelloScan::Incomplete:
      return;
    case HelloScan::Invalid:
      return Close("its first line is not an identity");
    case HelloScan::Complete:
      break;
  }
  identity_ = hello.identity;
  input_.erase(0, length);
  std::optional<TunnelRecord> record;
  try {
    record = service_.Registry().FindByDevice(identity_);
  } catch (const RegistryError& e) {
    // A registry failure closes this connection instead of propagating the exception.
    return Close(std::string("the registry could not be read: ") + e.what());
  }
  if (!record) return Close("no tunnel has this device");
  // agent_ must be set before DeviceIdentified, because that call may replay settings through
  // SendSettings, which checks agent_.
  identified_ = true;
  agent_ = hello.agent;
  tunnelId_ = record->id;
  Log(std::string("joins tunnel \"") + record->name + "\"" + (agent_ ? " (device agent)" : ""));
  service_.Tunnel(*record).DeviceIdentified(std::static_pointer_cast<DeviceSession>(shared_from_this()));
  if (Closed()) return;
  if (agent_) {
    KeepAliveLoop();
    // Bytes that arrived with the hello line are parsed as frames at once.
    return Frames();
  }
  // For a plain device, bytes that followed the hello line are passed on as data, leaving input_
  // empty for good.
  if (!input_.empty()) {
    std::string rest;
    rest.swap(input_);
    if (LiveTunnel* tunnel = service_.FindTunnel(tunnelId_)) tunnel->DeviceData(*this, rest);
  }
}

// Parses every complete frame in input_, tracking the offset consumed, and erases all of them at
// once at the end; a partial frame stays for the next read.
void DeviceSession::Frames() {
  size_t consumed = 0;
  while (!Closed()) {
    DeviceFrame frame;
    size_t length = 0;
    const FrameScan scan = ScanDeviceFrame(std::string_view(input_).substr(consumed), frame, length);
    if (scan == FrameScan::Incomplete) break;
    if (scan == FrameScan::Invalid) return Close("bad input: not a frame");
    consumed += length;
    if (frame.kind == DeviceFrameKind::Settings) return Close("bad input: a device sends no settings");
    if (frame.kind == DeviceFrameKind::Data && !frame.payload.empty()) {
      if (LiveTunnel* tunnel = service_.FindTunnel(tunnelId_)) tunnel->DeviceData(*this, frame.payload);
    }
  }
  if (!Closed()) input_.erase(0, consumed);
}

void DeviceSession::KeepAliveLoop() {
  const RelayTimings& timings = service_.Timings();
  // The timer fires every min(keepAlive, silence) ms; with 20000 and 60000 that is every 20 s.
  // Each tick closes the agent if nothing was heard for the silence time; otherwise it queues a
  // keep-alive and rearms.
  After(std::min(timings.agentKeepAliveMs, timings.agentSilenceMs), [this] {
    const auto silent = std::chrono::steady_clock::now() - lastHeard_;
    if (silent >= std::chrono::milliseconds(service_.Timings().agentSilenceMs)) return Close("the agent went silent");
    Queue(EncodeDeviceFrame(DeviceFrameKind::KeepAlive, {}));
    KeepAliveLoop();
  });
}

}  // namespace orv::relayd
