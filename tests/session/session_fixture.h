#pragma once
// The fixture of the relay session's unit tests: a tunnel of a COM port slot, the client slot under
// test and a second client slot, and sessions on a TCP link without a network.
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/trafficMonU.h"
#include "fake_tcp.h"
#include "session/relay_session.h"
#include "session_test_access.h"
#include "support/test_support.h"
#include "wire_helpers.h"

namespace orv::test {

inline const ByteString kInitialKey = "initial-key-0001";
inline const ByteString kSessionKey = "session-key-0002";
inline constexpr uint32_t kClientFrame = 20;

// Runs `action` and returns the text of the error it raised ("" when none).
template <class Action>
std::string ErrorOf(Action action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

// A tunnel of a COM port slot, the client slot under test and a second client slot.
class SessionUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    hub = NewHub(hubs, 1);
    com = NewConnection(stComPort, hub, 10);
    client = NewConnection(stTCPClient, hub, kClientFrame);
    other = NewConnection(stTCPClient, hub, 30);
    for (const auto& slot : {com, client, other}) AppendSlot(*hub, slot);
    LogEnabled = true;
    TakePendingLogText();
  }
  void TearDown() override { LogEnabled = false; }

  std::unique_ptr<SessionTestAccess> MakeSession(bool learning = false, std::string key = "abc") {
    RelaySettings settings;
    settings.defaultServername = "relay.example:555";
    settings.InitialRelayKey = kInitialKey;
    return std::make_unique<SessionTestAccess>(
        std::make_shared<TOrvalisThread>(learning, client, std::move(key), settings, link));
  }

  // A session with a connection made, the hello answered and nothing written yet.
  std::unique_ptr<SessionTestAccess> ConnectedSession(bool learning = false) {
    auto session = MakeSession(learning);
    session->Connect();
    session->key = kSessionKey;
    link->wire->written.clear();
    return session;
  }

  std::unique_ptr<SessionTestAccess> AuthorizedSession() {
    auto session = ConnectedSession();
    session->HandleControlMessage(ByteString("\x01\x01", 2));
    link->wire->written.clear();
    return session;
  }

  WireMessage TakeWritten(const ByteString& key = kSessionKey) { return TakeMessage(link->wire->written, key); }

  void SetSettings(const ByteString& settings, bool sent) {
    std::lock_guard lock(client->BytesCriticalSection);
    client->latestLocalportSettingsString = settings;
    client->latestLocalportSettingsSent = sent;
  }

  std::string Queue(const PConnectionInfo& slot) {
    std::lock_guard lock(slot->BytesCriticalSection);
    return slot->BytesToSend;
  }

  std::vector<PHubInfo> hubs;
  PHubInfo hub;
  PConnectionInfo com, client, other;
  std::shared_ptr<FakeTcpLink> link = std::make_shared<FakeTcpLink>();
  RecordingSink sink;
};

}  // namespace orv::test
