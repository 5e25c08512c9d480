/*
 * Maps a slot record's state fields to a translated UTF-8 text and a lamp, with no other effect. A
 * client slot's text nests. relayStatusText hands over to datasourceStatusText once the relay
 * connection is authorized, and to relayCloseReasonText when disconnected. A close reason blamed
 * on the data source nests datasourceStatusText, which nests datasourceCloseReasonText for a
 * closed channel. A value outside an enum's cases gives an empty text with a lamp fixed per
 * function.
 */
#include "tunnels/status_texts.h"

#include <string_view>

#include "session/ansi_text.h"
#include "tunnels/texts.h"

namespace orv {
namespace {

// The service's extended text is Windows-1251, as every text it sends.
std::string ExtendedText(const TConnection& slot) {
  return AnsiToUtf8(slot.datasourceChannelStateExtendedString.Get());
}

}  // namespace

StatusText comportStatusText(const TConnection& slot) {
  switch (slot.comportStatus.load()) {
    case c0mPortUnknown:
      return {orv::TunnelTexts::tr("Нет информации"), Lamp::Grey};
    case c0mPOrtClosed:
      return {orv::TunnelTexts::tr("Порт не открыт"), Lamp::Grey};
    case c0mPortOpenError:
      return {orv::TunnelTexts::tr("Порт не открыт туннелем, ошибка открытия порта"), Lamp::Red};
    case c0mPOrtNotOpenedByApp:
      return {orv::TunnelTexts::tr("Порт не открыт сторонним приложением"), Lamp::Yellow};
    case c0mPortOpened:
      return {orv::TunnelTexts::tr("Порт открыт сторонним приложением"), Lamp::Green};
  }
  return {"", Lamp::Grey};
}

StatusText datasourceCloseReasonText(const TConnection& slot) {
  // The text is converted before the switch for every reason, although only the three interference
  // reasons put it into their text.
  const std::string extended = ExtendedText(slot);
  switch (slot.datasourceCloseReason.load()) {
    case crUnknown:
      return {orv::TunnelTexts::tr("Нет информации"), Lamp::Yellow};
    case crClosedDueToOpenErrorDueToInterferedTunnel:
      // For the three interference reasons, the service's extended text fills the single marker of
      // the pattern.
      return {FillIn(orv::TunnelTexts::tr(
                         "Ошибка открытия туннеля, из-за уже установленного другого туннеля, с ip адреса %s"),
                     {extended}),
              Lamp::Red};
    case crClosedDueToOpenErrorDueToMultipleInterferedTunnels:
      return {FillIn(orv::TunnelTexts::tr("Ошибка открытия туннеля, из-за уже установленных %s конфликтующих туннелей"),
                     {extended}),
              Lamp::Red};
    case crClosedDueToOpenError:
      return {orv::TunnelTexts::tr("Ошибка открытия туннеля"), Lamp::Red};
    case crClosedTemporarilyDueToNeedToBeReopened:
      return {orv::TunnelTexts::tr("Туннель времмено закрыт"), Lamp::Yellow};
    case crClosedDueToInterferedTunnel:
      return {FillIn(orv::TunnelTexts::tr(
                         "Туннель закрыт из-за того, что с ip адреса %s был открыт новый туннель, с конфликтующими "
                         "настройками"),
                     {extended}),
              Lamp::Red};
    case crClosedDueToLocalChannelClosed:
      return {orv::TunnelTexts::tr("Туннель закрыт, т.к. локальный канал закрыт"), Lamp::Yellow};
    case crClosedByDevice:
      return {orv::TunnelTexts::tr("Туннель закрыт удаленным устройством"), Lamp::Yellow};
    case crClosedDueToWebserverTimeout:
      return {orv::TunnelTexts::tr("Туннель закрыт из-за таймаута источника данных с веб сервером"), Lamp::Yellow};
    case crClosedDueToOpenErrorDueToBadParameters:
      return {orv::TunnelTexts::tr("Ошибка открытия туннеля, из-за некорректных параметров"), Lamp::Yellow};
    case crClosedDueToConnectionLost:
      return {orv::TunnelTexts::tr("Соединение потеряно"), Lamp::Yellow};
  }
  return {"", Lamp::Yellow};
}

StatusText datasourceStatusText(const TConnection& slot) {
  // Not being connected to the server outranks any channel state.
  if (!slot.datasourceConnectedToServer.load())
    return {orv::TunnelTexts::tr("Удаленное устройство не подключено к серверу"), Lamp::Yellow};
  switch (slot.datasourceChannelState.load()) {
    case dcsUnknown:
      return {orv::TunnelTexts::tr("Подключение установлено, но от источника данных пока нет информации"),
              Lamp::Yellow};
    case dcsConnecting:
      return {orv::TunnelTexts::tr("Производится подключение туннеля"), Lamp::Yellow};
    case dcsConnected:
      return {orv::TunnelTexts::tr("Туннель открыт"), Lamp::Green};
    case dcsClosed: {
      // The closed-channel pattern wraps the reason text and takes the reason's lamp, e.g. yellow
      // for crClosedByDevice.
      const StatusText reason = datasourceCloseReasonText(slot);
      return {FillIn(orv::TunnelTexts::tr("Тунель закрыт: %s"), {reason.Text}), reason.LampIndex};
    }
  }
  return {"", Lamp::Red};
}

StatusText relayCloseReasonText(const TConnection& slot) {
  switch (slot.orvCloseReason.load()) {
    case orvCloseReason_notYetConnected:
      return {orv::TunnelTexts::tr("Не произведено подключение"), Lamp::Grey};
    case orvCloseReason_BadTunnelKey:
      return {orv::TunnelTexts::tr("Ошибка в ключе туннеля"), Lamp::Red};
    case orvCloseReason_ConnectionError:
      return {orv::TunnelTexts::tr("Ошибка подключения к серверу"), Lamp::Red};
    // The whole data-source text is nested here, but the lamp is red whatever lamp that text had.
    case orvCloseReason_Datasource:
      return {FillIn(orv::TunnelTexts::tr("Ошибка, источник данных сообщает: %s"), {datasourceStatusText(slot).Text}),
              Lamp::Red};
    case orvCloseReason_ReconnectToADifferentServer:
      return {orv::TunnelTexts::tr("Переподключаемся к серверу назначения"), Lamp::Yellow};
    case orvConnectionClosedUnexpectedly:
      return {orv::TunnelTexts::tr("Соединение было неожиданно закрыто"), Lamp::Red};
  }
  return {"", Lamp::Red};
}

StatusText relayStatusText(const TConnection& slot) {
  switch (slot.orvConnectionStatus.load()) {
    case orvUnknown:
      return {orv::TunnelTexts::tr("Нет информации"), Lamp::Grey};
    case orvConnecting:
      return {orv::TunnelTexts::tr("Устанавливается подключение..."), Lamp::Yellow};
    case orvConnectedButNotAuthorizedYet:
      return {orv::TunnelTexts::tr("Подключение установлено, но пока не авторизовано"), Lamp::Yellow};
    case orvConnectedAndAuthorized:
      // When authorized, the data source's text and lamp are returned unchanged.
      return datasourceStatusText(slot);
    case orvDisconnected: {
      // Worked example: disconnected with reason Datasource, connected to the server, channel
      // dcsClosed, reason crClosedByDevice. This gives three patterns nested inside each other and
      // a red lamp, taken from the close-reason level, not the device's yellow.
      const StatusText reason = relayCloseReasonText(slot);
      return {FillIn(orv::TunnelTexts::tr("Не подключен к серверу: %s"), {reason.Text}), reason.LampIndex};
    }
  }
  return {"", Lamp::Red};
}

SlotStatus SlotStatusRedraw(const TConnection& slot) {
  switch (slot.SlotType) {
    case stComPort:
      // Both text kinds report a change on every call; no comparison with the last text is made.
      return {true, comportStatusText(slot)};
    case stTCPClient:
      return {true, relayStatusText(slot)};
    case stTCPServer:
      // A server slot has no status text: TextChanged is false and the lamp is grey.
      break;
  }
  return {false, {"", Lamp::Grey}};
}

std::string TrafficText(const TConnection& slot) {
  // S is BytesWritten and R is BytesRead. Each is loaded separately, so the two counts may come
  // from different moments.
  return "S/R: " + std::to_string(slot.BytesWritten.load()) + "/" + std::to_string(slot.BytesRead.load()) + " b";
}

std::string InterferingTunnelQuestion(int32_t hubId, const std::string& extended) {
  // FillIn treats %d like %s, so the hub id is passed as decimal text. The service text is
  // converted from Windows-1251 here.
  return FillIn(
      orv::TunnelTexts::tr("Туннель #%d: с ip-адреса %s уже установлен другой туннель, который не позволяет работать "
                           "этому туннелю. Повторить попытку и завершить мешающий туннель?"),
      {std::to_string(hubId), AnsiToUtf8(extended)});
}

}  // namespace orv
