// HandleControlMessage over arbitrary payloads, for a working and a learning session, on a link
// without a network. Raised errors are the expected answer to bad input; crashes, hangs, leaks and
// runaway allocations are not.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "fake_tcp.h"
#include "session/relay_session.h"
#include "session_test_access.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orv;
  if (size == 0) return 0;
  std::vector<PHubInfo> hubs;
  const PHubInfo hub = NewHub(hubs, 1);
  const PConnectionInfo slot = NewConnection(stTCPClient, hub, 0);
  AppendSlot(*hub, slot);
  AppendSlot(*hub, NewConnection(stComPort, hub, 0));
  RelaySettings settings;
  settings.defaultServername = "relay.example";
  const bool learning = data[0] & 1;
  SessionTestAccess session(
      std::make_shared<TOrvalisThread>(learning, slot, "key", settings, std::make_shared<test::FakeTcpLink>()));
  session.Connect();
  try {
    session.HandleControlMessage(ByteString(reinterpret_cast<const char*>(data) + 1, size - 1));
    // A second message after the first, as the main loop would hand it over on the same connection.
    if (session.TCPClient) session.HandleControlMessage(ByteString(reinterpret_cast<const char*>(data) + 1, size - 1));
  } catch (const std::exception&) {
  }
  return 0;
}
