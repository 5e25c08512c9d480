// The status texts and lamps of every slot state, the traffic text and the interfering-tunnel question.
#include "tunnels/status_texts.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace orv {
namespace {

// Each case gets a fresh slot, so fields set by one case never reach another.
PConnectionInfo Slot(TSlotType kind) { return NewConnection(kind, nullptr, 1); }

// The name gives each instantiated case its suffix through test::ByCaseName. The status is a raw
// byte, so values outside the enum can be tried.
struct ComportCase {
  const char* name;
  uint8_t status;
  const char* text;
  Lamp lamp;
};

class ComportStatusText : public testing::TestWithParam<ComportCase> {};

// The cast lets out-of-range values reach comportStatusText. The value 77 must yield empty text
// and a grey lamp.
TEST_P(ComportStatusText, FollowsTheTable) {
  const PConnectionInfo slot = Slot(stComPort);
  slot->comportStatus = static_cast<TC0mPortStatus>(GetParam().status);
  EXPECT_EQ(comportStatusText(*slot), (StatusText{GetParam().text, GetParam().lamp}));
}

INSTANTIATE_TEST_SUITE_P(Table, ComportStatusText,
                         testing::Values(ComportCase{"Unknown", c0mPortUnknown, "Нет информации", Lamp::Grey},
                                         ComportCase{"Closed", c0mPOrtClosed, "Порт не открыт", Lamp::Grey},
                                         ComportCase{"OpenError", c0mPortOpenError,
                                                     "Порт не открыт туннелем, ошибка открытия порта", Lamp::Red},
                                         ComportCase{"NotOpenedByApp", c0mPOrtNotOpenedByApp,
                                                     "Порт не открыт сторонним приложением", Lamp::Yellow},
                                         ComportCase{"Opened", c0mPortOpened, "Порт открыт сторонним приложением",
                                                     Lamp::Green},
                                         ComportCase{"OutOfRange", 77, "", Lamp::Grey}),
                         test::ByCaseName());

// The fields match the slot fields the relay text reads. The data source reason only matters in
// rows where the channel is closed or the close reason points to the data source.
struct RelayCase {
  const char* name;
  uint8_t status;
  uint8_t closeReason;
  bool dsConnected;
  uint8_t channel;
  uint8_t dsReason;
  const char* text;
  Lamp lamp;
};

class RelayStatusText : public testing::TestWithParam<RelayCase> {};

// The extended string is the same address in every case, so the expected texts show which reasons
// embed it. In the Multiple case the same text stands where the count of conflicting tunnels goes.
TEST_P(RelayStatusText, NestsReasonAndDataSource) {
  const RelayCase& c = GetParam();
  const PConnectionInfo slot = Slot(stTCPClient);
  slot->orvConnectionStatus = static_cast<TOrvConnectionStatus>(c.status);
  slot->orvCloseReason = static_cast<TOrvCloseReason>(c.closeReason);
  slot->datasourceConnectedToServer = c.dsConnected;
  slot->datasourceChannelState = static_cast<TDatasourceChannelState>(c.channel);
  slot->datasourceCloseReason = static_cast<TDatasourceCloseReason>(c.dsReason);
  slot->datasourceChannelStateExtendedString.Set("10.0.0.7");
  EXPECT_EQ(relayStatusText(*slot), (StatusText{c.text, c.lamp}));
}

// Short names keep the table rows narrow.
constexpr uint8_t kAuth = orvConnectedAndAuthorized;
constexpr uint8_t kDisc = orvDisconnected;

// Rows follow the nesting. A disconnected status prefixes its close reason, and the data source
// close reason appends the data source's own closed text after that prefix. An authorised status
// depends first on whether the data source is connected, then on the channel state, then on the
// data source reason. DeviceAway shows that a connected channel is ignored while the data source
// is away. Out-of-range values differ by level: status 9 and channel 12 give empty red text, close
// reason 40 gives the bare prefix in red, and data source reason 200 gives the bare prefix in
// yellow.
INSTANTIATE_TEST_SUITE_P(
    Table, RelayStatusText,
    testing::Values(
        RelayCase{"Unknown", orvUnknown, 0, false, 0, 0, "Нет информации", Lamp::Grey},
        RelayCase{"Connecting", orvConnecting, 0, false, 0, 0, "Устанавливается подключение...", Lamp::Yellow},
        RelayCase{"NotAuthorized", orvConnectedButNotAuthorizedYet, 0, false, 0, 0,
                  "Подключение установлено, но пока не авторизовано", Lamp::Yellow},
        RelayCase{"StatusOutOfRange", 9, 0, false, 0, 0, "", Lamp::Red},
        RelayCase{"NotYetConnected", kDisc, orvCloseReason_notYetConnected, false, 0, 0,
                  "Не подключен к серверу: Не произведено подключение", Lamp::Grey},
        RelayCase{"BadKey", kDisc, orvCloseReason_BadTunnelKey, false, 0, 0,
                  "Не подключен к серверу: Ошибка в ключе туннеля", Lamp::Red},
        RelayCase{"ConnectionError", kDisc, orvCloseReason_ConnectionError, false, 0, 0,
                  "Не подключен к серверу: Ошибка подключения к серверу", Lamp::Red},
        RelayCase{"Redirect", kDisc, orvCloseReason_ReconnectToADifferentServer, false, 0, 0,
                  "Не подключен к серверу: Переподключаемся к серверу назначения", Lamp::Yellow},
        RelayCase{"ClosedUnexpectedly", kDisc, orvConnectionClosedUnexpectedly, false, 0, 0,
                  "Не подключен к серверу: Соединение было неожиданно закрыто", Lamp::Red},
        RelayCase{"ReasonOutOfRange", kDisc, 40, false, 0, 0, "Не подключен к серверу: ", Lamp::Red},
        RelayCase{"DataSourceNests", kDisc, orvCloseReason_Datasource, true, dcsClosed, crClosedDueToOpenError,
                  "Не подключен к серверу: Ошибка, источник данных сообщает: Тунель закрыт: Ошибка открытия туннеля",
                  Lamp::Red},
        RelayCase{"DeviceAway", kAuth, 0, false, dcsConnected, 0, "Удаленное устройство не подключено к серверу",
                  Lamp::Yellow},
        RelayCase{"NoWordYet", kAuth, 0, true, dcsUnknown, 0,
                  "Подключение установлено, но от источника данных пока нет информации", Lamp::Yellow},
        RelayCase{"ChannelConnecting", kAuth, 0, true, dcsConnecting, 0, "Производится подключение туннеля",
                  Lamp::Yellow},
        RelayCase{"Open", kAuth, 0, true, dcsConnected, 0, "Туннель открыт", Lamp::Green},
        RelayCase{"ChannelOutOfRange", kAuth, 0, true, 12, 0, "", Lamp::Red},
        RelayCase{"ClosedNoInfo", kAuth, 0, true, dcsClosed, crUnknown, "Тунель закрыт: Нет информации", Lamp::Yellow},
        RelayCase{"Interfered", kAuth, 0, true, dcsClosed, crClosedDueToOpenErrorDueToInterferedTunnel,
                  "Тунель закрыт: Ошибка открытия туннеля, из-за уже установленного другого туннеля, с ip адреса "
                  "10.0.0.7",
                  Lamp::Red},
        RelayCase{"Multiple", kAuth, 0, true, dcsClosed, crClosedDueToOpenErrorDueToMultipleInterferedTunnels,
                  "Тунель закрыт: Ошибка открытия туннеля, из-за уже установленных 10.0.0.7 конфликтующих туннелей",
                  Lamp::Red},
        RelayCase{"Temporarily", kAuth, 0, true, dcsClosed, crClosedTemporarilyDueToNeedToBeReopened,
                  "Тунель закрыт: Туннель времмено закрыт", Lamp::Yellow},
        RelayCase{"NewConflicting", kAuth, 0, true, dcsClosed, crClosedDueToInterferedTunnel,
                  "Тунель закрыт: Туннель закрыт из-за того, что с ip адреса 10.0.0.7 был открыт новый туннель, с "
                  "конфликтующими настройками",
                  Lamp::Red},
        RelayCase{"LocalClosed", kAuth, 0, true, dcsClosed, crClosedDueToLocalChannelClosed,
                  "Тунель закрыт: Туннель закрыт, т.к. локальный канал закрыт", Lamp::Yellow},
        RelayCase{"ByDevice", kAuth, 0, true, dcsClosed, crClosedByDevice,
                  "Тунель закрыт: Туннель закрыт удаленным устройством", Lamp::Yellow},
        RelayCase{"WebserverTimeout", kAuth, 0, true, dcsClosed, crClosedDueToWebserverTimeout,
                  "Тунель закрыт: Туннель закрыт из-за таймаута источника данных с веб сервером", Lamp::Yellow},
        RelayCase{"BadParameters", kAuth, 0, true, dcsClosed, crClosedDueToOpenErrorDueToBadParameters,
                  "Тунель закрыт: Ошибка открытия туннеля, из-за некорректных параметров", Lamp::Yellow},
        RelayCase{"Lost", kAuth, 0, true, dcsClosed, crClosedDueToConnectionLost, "Тунель закрыт: Соединение потеряно",
                  Lamp::Yellow},
        RelayCase{"DsReasonOutOfRange", kAuth, 0, true, dcsClosed, 200, "Тунель закрыт: ", Lamp::Yellow}),
    test::ByCaseName());

// A server slot shows a disconnected status only through its lamp, which turns grey; its text is
// not reported as changed.
TEST(SlotStatusRedraw, ServerSlotKeepsItsTextAndTurnsGrey) {
  const PConnectionInfo server = Slot(stTCPServer);
  server->orvConnectionStatus = orvDisconnected;
  const SlotStatus status = SlotStatusRedraw(*server);
  EXPECT_FALSE(status.TextChanged);
  EXPECT_EQ(status.Status.LampIndex, Lamp::Grey);
}

// 2147483648 is 2^31 and 4294967295 is 2^32 − 1, both beyond a signed 32-bit range, so printing
// them intact shows unsigned formatting. Written comes before read. A fresh client slot shows 0/0.
TEST(TrafficText, ShowsWrittenThenReadAsUnsigned) {
  const PConnectionInfo slot = Slot(stComPort);
  slot->BytesWritten = 2147483648u;
  slot->BytesRead = 4294967295u;
  EXPECT_EQ(TrafficText(*slot), "S/R: 2147483648/4294967295 b");
  EXPECT_EQ(TrafficText(*Slot(stTCPClient)), "S/R: 0/0 b");
}

// The question embeds the tunnel number after '#' and the address verbatim.
TEST(InterferingTunnelQuestion, NamesTunnelAndAddress) {
  EXPECT_EQ(InterferingTunnelQuestion(3, "192.0.2.1"),
            "Туннель #3: с ip-адреса 192.0.2.1 уже установлен другой туннель, который не позволяет работать этому "
            "туннелю. Повторить попытку и завершить мешающий туннель?");
}

}  // namespace
}  // namespace orv
