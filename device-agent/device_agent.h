#pragma once
// The agent: one serial port carried over one connection to the relay's device listener, on one asio
// event loop. It names itself with DeviceAgentHello, then exchanges device frames (relay/device_link.h):
// data both ways, the desktop program's settings applied to the port, keep-alives. A lost connection is
// made again, a lost port opened again; neither waits for the other.
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "device-agent/line_port.h"

namespace orv {

// Every time rule of the agent in one place; tests scale them.
struct DeviceAgentTimings {
  std::chrono::milliseconds keepAliveInterval{30000};  // a keep-alive frame goes to the relay this often
  std::chrono::milliseconds relaySilenceLimit{90000};  // nothing from the relay for this long: it is gone
  std::chrono::milliseconds reconnectDelay{3000};      // after a loss or a failed connect
  std::chrono::milliseconds connectTimeLimit{10000};   // a connect that hangs longer counts as failed
  std::chrono::milliseconds portReopenDelay{2000};     // between tries to open a lost or missing port
};

// Bytes queued towards one side: above the high mark the other side is not read until they drain
// below the low mark, so a slow line slows its sender instead of growing memory.
constexpr size_t kAgentQueueHigh = 64 * 1024;
constexpr size_t kAgentQueueLow = 16 * 1024;

struct DeviceAgentOptions {
  std::string serialPort;
  std::string relayHost;
  uint16_t relayPort = 0;
  std::string identity;
  LineSettings line;  // the port's settings until the desktop program sends its own
  DeviceAgentTimings timings;
  // One line per event (no line end); stderr when empty. Called on the loop's thread.
  std::function<void(std::string_view)> log;
};

// What tests and the log look at; readable from any thread.
struct DeviceAgentCounters {
  std::atomic<uint64_t> connectAttempts{0};  // connections to the relay tried
  std::atomic<uint64_t> connections{0};      // connections to the relay made
  std::atomic<uint64_t> portOpens{0};        // times the serial port was opened
  std::atomic<uint64_t> settingsApplied{0};  // settings texts applied to the open port
  std::atomic<uint64_t> droppedForPort{0};   // bytes from the relay while the port was not open
  std::atomic<uint64_t> droppedForRelay{0};  // bytes from the port while the relay was not connected
  std::atomic<size_t> serialQueuePeak{0};    // most bytes ever queued for the port
  std::atomic<size_t> relayQueuePeak{0};     // most bytes ever queued for the relay
};

class DeviceAgent {
 public:
  DeviceAgent(asio::io_context& io, DeviceAgentOptions options, std::unique_ptr<LinePort> port);
  ~DeviceAgent();
  DeviceAgent(const DeviceAgent&) = delete;
  DeviceAgent& operator=(const DeviceAgent&) = delete;

  // Opens the port and connects; the work goes on while the loop runs.
  void Start();
  // Closes the connection and the port and lets every wait go, so the loop's run returns. Loop thread.
  void Stop();

  const DeviceAgentCounters& Counters() const { return counters_; }

 private:
  class Impl;
  DeviceAgentCounters counters_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orv
