// HandleDatasourceStatus over arbitrary payloads on an authorized session without a network.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "fake_tcp.h"
#include "session/relay_session.h"
#include "session_test_access.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orv;
  std::vector<PHubInfo> hubs;
  const PHubInfo hub = NewHub(hubs, 1);
  const PConnectionInfo slot = NewConnection(stTCPClient, hub, 0);
  AppendSlot(*hub, slot);
  RelaySettings settings;
  settings.defaultServername = "relay.example";
  SessionTestAccess session(
      std::make_shared<TOrvalisThread>(false, slot, "key", settings, std::make_shared<test::FakeTcpLink>()));
  // The session must be connected before any message is handed to it.
  session.Connect();
  try {
    // Exceptions from either call end the run quietly. Only crashes, hangs and sanitizer reports
    // count as findings.
    session.HandleControlMessage(ByteString("\x01\x01", 2));
    session.HandleDatasourceStatus(ByteString(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
  }
  return 0;
}
