// The session's connection: the choice of server, connecting and disconnecting, and the state and
// the reconnection wait each leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/notifications.h"
#include "core/trafficMonU.h"
#include "session_fixture.h"

namespace orv {
namespace {

using test::ErrorOf;
using test::kClientFrame;
using test::SessionUnit;
using ::testing::HasSubstr;

struct ServerTextCase {
  const char* text;
  const char* host;  // nullptr: an error
  int32_t port;
};

class ServerTextTest : public ::testing::TestWithParam<ServerTextCase> {};

// ParseServerText trims blanks around the host and the port, and uses the default 12892 when there
// is no colon. A port must be all digits within 0..65535, and a second colon is refused; each
// failure is a std::runtime_error.
TEST_P(ServerTextTest, SplitsHostAndPort) {
  const ServerTextCase& c = GetParam();
  if (!c.host) {
    EXPECT_THROW(ParseServerText(c.text, 12892), std::runtime_error) << c.text;
    return;
  }
  const ServerChoice choice = ParseServerText(c.text, 12892);
  EXPECT_EQ(choice.host, c.host) << c.text;
  EXPECT_EQ(choice.port, c.port) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerTextTest,
                         ::testing::Values(ServerTextCase{"relay.example", "relay.example", 12892},
                                           ServerTextCase{"  relay.example\t", "relay.example", 12892},
                                           ServerTextCase{" 10.0.0.1 : 80 ", "10.0.0.1", 80},
                                           ServerTextCase{"h:0", "h", 0}, ServerTextCase{"h:65535", "h", 65535},
                                           ServerTextCase{"h:65536", nullptr, 0}, ServerTextCase{"h:-1", nullptr, 0},
                                           ServerTextCase{"h:", nullptr, 0}, ServerTextCase{"h:12ab", nullptr, 0},
                                           ServerTextCase{"h:1:2", nullptr, 0},
                                           ServerTextCase{"h:99999999999999999999", nullptr, 0}));

struct DisconnectCase {
  const char* name;
  TOrvConnectionStatus status;
  TOrvCloseReason reason;
  TOrvCloseReason reasonAfter;
  bool waitsAfter;
};

class DisconnectTest : public SessionUnit, public ::testing::WithParamInterface<DisconnectCase> {};

// Disconnecting while connected, authorized or not, replaces the reason with
// orvConnectionClosedUnexpectedly; when already disconnected, the reason set before stays. Only
// the redirect reason leaves wasDisconnected false, so that the next attempt is not delayed.
// Exactly one status notification is sent.
TEST_P(DisconnectTest, KeepsAReasonSetBeforeAndWaitsExceptAfterARedirect) {
  const DisconnectCase& c = GetParam();
  auto session = ConnectedSession();
  client->orvConnectionStatus = c.status;
  client->orvCloseReason = c.reason;
  sink.Clear();
  session->Disconnect();
  EXPECT_EQ(session->TCPClient, nullptr);
  EXPECT_EQ(client->orvConnectionStatus, orvDisconnected);
  EXPECT_EQ(client->orvCloseReason, c.reasonAfter);
  EXPECT_EQ(session->wasDisconnected, c.waitsAfter);
  EXPECT_EQ(sink.Count(kClientFrame, WM_SLOT_STATUS), 1);
  EXPECT_THAT(TakePendingLogText(), HasSubstr("Disconnected"));
  session->Disconnect();  // no client: nothing happens
  EXPECT_EQ(sink.Count(kClientFrame, WM_SLOT_STATUS), 1);
}

// Each case gives the status and reason set before Disconnect, the reason expected after it, and
// whether the reconnection then waits.
INSTANTIATE_TEST_SUITE_P(
    Cases, DisconnectTest,
    ::testing::Values(DisconnectCase{"authorized", orvConnectedAndAuthorized, orvCloseReason_notYetConnected,
                                     orvConnectionClosedUnexpectedly, true},
                      DisconnectCase{"connected", orvConnectedButNotAuthorizedYet, orvCloseReason_BadTunnelKey,
                                     orvConnectionClosedUnexpectedly, true},
                      DisconnectCase{"refused", orvDisconnected, orvCloseReason_BadTunnelKey,
                                     orvCloseReason_BadTunnelKey, true},
                      DisconnectCase{"redirected", orvDisconnected, orvCloseReason_ReconnectToADifferentServer,
                                     orvCloseReason_ReconnectToADifferentServer, false}),
    test::ByCaseName());

// Three connects trace the choice. The first goes to the fixture's default relay.example:555. The
// second goes to the redirect while its deadline is 60 s ahead. The third goes to the default
// again once the deadline equals now.
TEST_F(SessionUnit, ConnectGoesToTheRedirectWhileValidElseToTheDefault) {
  auto session = MakeSession();
  session->Connect();
  // The redirect is set after the first connect, so only later connects can use it.
  session->FinalServerNameWithPort = "10.0.0.9:12345";
  session->finalServerCanConnectTill = std::chrono::system_clock::now() + std::chrono::seconds(60);
  session->Disconnect();
  session->Connect();
  session->Disconnect();
  session->finalServerCanConnectTill = std::chrono::system_clock::now();  // validity 0
  session->Connect();
  using Target = std::pair<std::string, uint16_t>;
  EXPECT_THAT(link->wire->connects, ::testing::ElementsAre(Target{"relay.example", 555}, Target{"10.0.0.9", 12345},
                                                           Target{"relay.example", 555}));
  const std::string log = TakePendingLogText();
  EXPECT_THAT(log, HasSubstr("Connecting to: relay.example:555..."));
  EXPECT_THAT(log, HasSubstr("Connecting to: 10.0.0.9:12345..."));
}

// Connect reports orvConnectedButNotAuthorizedYet with one status notification. GetConnected
// follows the fake link: with the wire closed and no input buffered, it turns false.
TEST_F(SessionUnit, ConnectReportsConnectedOnceTheConnectionIsMade) {
  auto session = MakeSession();
  sink.Clear();
  session->Connect();
  EXPECT_EQ(client->orvConnectionStatus, orvConnectedButNotAuthorizedYet);
  EXPECT_EQ(sink.Count(kClientFrame, WM_SLOT_STATUS), 1);
  EXPECT_TRUE(session->GetConnected());
  link->wire->open = false;
  EXPECT_FALSE(session->GetConnected());

  // A failed connect passes the link's error text through and leaves the status at orvConnecting.
  link->wire->connectError = "Connection refused";
  EXPECT_EQ(ErrorOf([&] { session->Connect(); }), "Connection refused");
  EXPECT_EQ(client->orvConnectionStatus, orvConnecting);
}

}  // namespace
}  // namespace orv
