// The datasource status: the fields the session stores, and the stop for an interfering tunnel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/notifications.h"
#include "core/trafficMonU.h"
#include "session_fixture.h"

namespace orv {
namespace {

using test::ErrorOf;
using test::FromHex;
using test::kClientFrame;
using test::SessionUnit;
using ::testing::HasSubstr;

// One row of the table: the status payload given to the session, the error text it must raise
// (none when nullptr), the value each stored field must hold afterwards, and whether the
// interfering-tunnel hold is raised.
struct DatasourceCase {
  const char* name;
  ByteString payload;
  const char* error;  // nullptr: none
  // The expected datasourceWebserverParams after the call; "old" means the parse failed before it
  // reached the params.
  const char* params;
  bool connected;
  uint8_t state;
  uint8_t reason;
  const char* extended;
  // The expected client->waitDialog. When true, the session must also have dropped its link and
  // recorded the datasource as the close reason.
  bool waitDialog;
};

class DatasourceTest : public SessionUnit, public ::testing::WithParamInterface<DatasourceCase> {};

TEST_P(DatasourceTest, StoresTheFieldsAndStopsForAnInterferingTunnel) {
  const DatasourceCase& c = GetParam();
  auto session = AuthorizedSession();
  // Every stored field is seeded with a value that no successful case produces. A case that fails
  // partway then shows which fields were written before the error. For example,
  // too_short_for_the_close_reason keeps params "x", connected true and state closed, but leaves
  // the reason unknown and the extended text "old".
  client->datasourceWebserverParams.Set("old");
  client->datasourceConnectedToServer = false;
  client->datasourceChannelState = dcsUnknown;
  client->datasourceCloseReason = crUnknown;
  client->datasourceChannelStateExtendedString.Set("old");
  sink.Clear();

  // ErrorOf catches the exception, so the fields can still be checked after a parse that fails.
  const std::string error = ErrorOf([&] { session->HandleDatasourceStatus(c.payload); });
  EXPECT_EQ(error, c.error ? c.error : "");
  EXPECT_EQ(client->datasourceWebserverParams.Get(), c.params);
  EXPECT_EQ(client->datasourceConnectedToServer, c.connected);
  EXPECT_EQ(client->datasourceChannelState, c.state);
  EXPECT_EQ(client->datasourceCloseReason, c.reason);
  EXPECT_EQ(client->datasourceChannelStateExtendedString.Get(), c.extended);
  EXPECT_EQ(client->waitDialog, c.waitDialog);
  // Across the table, the hold is raised only when the state is dcsClosed and the reason is 1, 2
  // or 5. Those same reasons with a connected, connecting or unknown state do not raise it, and
  // neither do crClosedByDevice or crClosedDueToOpenError.
  if (c.waitDialog) {
    EXPECT_EQ(client->orvConnectionStatus, orvDisconnected);
    EXPECT_EQ(client->orvCloseReason, orvCloseReason_Datasource);
    // A null TCPClient shows that the session let go of its connection to the service.
    EXPECT_EQ(session->TCPClient, nullptr);
  } else {
    EXPECT_EQ(client->orvConnectionStatus, orvConnectedAndAuthorized);
    // Without the hold, the connection made by AuthorizedSession stays up.
    EXPECT_NE(session->TCPClient, nullptr);
  }
  // A slot-status notification reaches the client's frame on every successful parse and never on a
  // failed one.
  EXPECT_EQ(sink.Count(kClientFrame, WM_SLOT_STATUS) > 0, c.error == nullptr);
}

using test::DatasourceStatus;

// The hex cases trace the payload layout: marker 05 02, a two-byte big-endian params length
// followed by that many bytes, then a connected byte, a state byte, a reason byte, and a two-byte
// extended length followed by its text. Only a connected byte of 1 counts as connected; 0 and 2 do
// not. A length of 300 (012C) yields an empty value and skips nothing, so params_length_300 goes
// on to read 01, 03 and 05 and ends with the text "A". An extended length of 300 likewise empties
// the text even when 300 bytes follow. A length of 5 with only two bytes present raises the
// too-short error.
INSTANTIATE_TEST_SUITE_P(
    Cases, DatasourceTest,
    ::testing::Values(
        DatasourceCase{"closed_by_device", DatasourceStatus("p=1", 1, dcsClosed, crClosedByDevice, "1.2.3.4"), nullptr,
                       "p=1", true, dcsClosed, crClosedByDevice, "1.2.3.4", false},
        DatasourceCase{"open_error", DatasourceStatus("p", 0, dcsClosed, crClosedDueToOpenError, "x"), nullptr, "p",
                       false, dcsClosed, crClosedDueToOpenError, "x", false},
        DatasourceCase{"interfered_at_open", DatasourceStatus("p", 1, dcsClosed, 1, "10.1.1.1"), nullptr, "p", true,
                       dcsClosed, 1, "10.1.1.1", true},
        DatasourceCase{"several_interfered_at_open", DatasourceStatus("p", 1, dcsClosed, 2, "3"), nullptr, "p", true,
                       dcsClosed, 2, "3", true},
        DatasourceCase{"interfered", DatasourceStatus("p", 1, dcsClosed, 5, "10.1.1.1"), nullptr, "p", true, dcsClosed,
                       5, "10.1.1.1", true},
        DatasourceCase{"interfered_but_open", DatasourceStatus("p", 1, dcsConnected, 5, ""), nullptr, "p", true,
                       dcsConnected, 5, "", false},
        DatasourceCase{"interfered_while_connecting", DatasourceStatus("p", 1, dcsConnecting, 5, ""), nullptr, "p",
                       true, dcsConnecting, 5, "", false},
        DatasourceCase{"interfered_while_state_unknown", DatasourceStatus("p", 1, dcsUnknown, 5, ""), nullptr, "p",
                       true, dcsUnknown, 5, "", false},
        DatasourceCase{"interfered_at_open_while_connecting", DatasourceStatus("p", 1, dcsConnecting, 1, ""), nullptr,
                       "p", true, dcsConnecting, 1, "", false},
        DatasourceCase{"several_interfered_at_open_while_state_unknown", DatasourceStatus("p", 1, dcsUnknown, 2, ""),
                       nullptr, "p", true, dcsUnknown, 2, "", false},
        DatasourceCase{"connected_flag_other_than_1", DatasourceStatus("p", 2, dcsConnected, 0, ""), nullptr, "p",
                       false, dcsConnected, 0, "", false},
        DatasourceCase{"params_length_0_reads_on_at_offset_4",
                       FromHex("0502"
                               "0000"
                               "01"
                               "02"
                               "00"
                               "0000"),
                       nullptr, "", true, dcsConnected, 0, "", false},
        DatasourceCase{"params_length_300_reads_on_at_offset_4",
                       FromHex("0502"
                               "012C"
                               "01"
                               "03"
                               "05"
                               "0001"
                               "41"),
                       nullptr, "", true, dcsClosed, 5, "A", true},
        DatasourceCase{"extended_length_300_is_emptied",
                       ByteString("\x05\x02\x00\x01p\x01\x02\x00\x01\x2C", 10) + ByteString(300, 'x'), nullptr, "p",
                       true, dcsConnected, 0, "", false},
        DatasourceCase{"too_short_for_params",
                       FromHex("0502"
                               "0005"
                               "4142"),
                       "Communication error. Datasource status too short", "old", false, dcsUnknown, crUnknown, "old",
                       false},
        DatasourceCase{"too_short_for_the_close_reason",
                       FromHex("0502"
                               "0001"
                               "78"
                               "01"
                               "03"),
                       "Communication error. Datasource status too short", "x", true, dcsClosed, crUnknown, "old",
                       false},
        DatasourceCase{"too_short_for_the_extended_text",
                       FromHex("0502"
                               "0001"
                               "78"
                               "01"
                               "03"
                               "05"
                               "0005"
                               "4142"),
                       "Communication error. Datasource status too short", "x", true, dcsClosed, 5, "old", false},
        DatasourceCase{"only_the_marker", FromHex("0502"), "Communication error. Datasource status too short", "old",
                       false, dcsUnknown, crUnknown, "old", false}),
    test::ByCaseName());

// The status also writes a log line that carries the connected flag, the state and the params
// text.
TEST_F(SessionUnit, DatasourceStatusIsLogged) {
  auto session = AuthorizedSession();
  TakePendingLogText();
  session->HandleDatasourceStatus(DatasourceStatus(FromHex("E0E1E2"), 1, dcsClosed, crClosedByDevice, ""));
  EXPECT_THAT(TakePendingLogText(), HasSubstr("ds connected to server: 1, ds channels state: 3; web params: абв"));
  // The stored params keep the received bytes unchanged; only the log line shows them converted to
  // text.
  EXPECT_EQ(client->datasourceWebserverParams.Get(), FromHex("E0E1E2"));  // kept as the service sent it
}

}  // namespace
}  // namespace orv
