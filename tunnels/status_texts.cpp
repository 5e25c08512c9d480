#include "tunnels/status_texts.h"

#include <string_view>

namespace orv {
namespace {

// Replaces the first "%s" of `pattern` with `value`.
std::string WithValue(std::string_view pattern, std::string_view value) {
  std::string text(pattern);
  const size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, value);
  return text;
}

}  // namespace

StatusText comportStatusText(const TConnection& slot) {
  switch (slot.comportStatus.load()) {
    case c0mPortUnknown:
      return {"Нет информации", Lamp::Grey};
    case c0mPOrtClosed:
      return {"Порт не открыт", Lamp::Grey};
    case c0mPortOpenError:
      return {"Порт не открыт туннелем, ошибка открытия порта", Lamp::Red};
    case c0mPOrtNotOpenedByApp:
      return {"Порт не открыт сторонним приложением", Lamp::Yellow};
    case c0mPortOpened:
      return {"Порт открыт сторонним приложением", Lamp::Green};
  }
  return {"", Lamp::Grey};
}

StatusText datasourceCloseReasonText(const TConnection& slot) {
  const std::string extended = slot.datasourceChannelStateExtendedString.Get();
  switch (slot.datasourceCloseReason.load()) {
    case crUnknown:
      return {"Нет информации", Lamp::Yellow};
    case crClosedDueToOpenErrorDueToInterferedTunnel:
      return {WithValue("Ошибка открытия туннеля, из-за уже установленного другого туннеля, с ip адреса %s", extended),
              Lamp::Red};
    case crClosedDueToOpenErrorDueToMultipleInterferedTunnels:
      return {WithValue("Ошибка открытия туннеля, из-за уже установленных %s конфликтующих туннелей", extended),
              Lamp::Red};
    case crClosedDueToOpenError:
      return {"Ошибка открытия туннеля", Lamp::Red};
    case crClosedTemporarilyDueToNeedToBeReopened:
      return {"Туннель времмено закрыт", Lamp::Yellow};
    case crClosedDueToInterferedTunnel:
      return {WithValue("Туннель закрыт из-за того, что с ip адреса %s был открыт новый туннель, с конфликтующими "
                        "настройками",
                        extended),
              Lamp::Red};
    case crClosedDueToLocalChannelClosed:
      return {"Туннель закрыт, т.к. локальный канал закрыт", Lamp::Yellow};
    case crClosedByDevice:
      return {"Туннель закрыт удаленным устройством", Lamp::Yellow};
    case crClosedDueToWebserverTimeout:
      return {"Туннель закрыт из-за таймаута источника данных с веб сервером", Lamp::Yellow};
    case crClosedDueToOpenErrorDueToBadParameters:
      return {"Ошибка открытия туннеля, из-за некорректных параметров", Lamp::Yellow};
    case crClosedDueToConnectionLost:
      return {"Соединение потеряно", Lamp::Yellow};
  }
  return {"", Lamp::Yellow};
}

StatusText datasourceStatusText(const TConnection& slot) {
  if (!slot.datasourceConnectedToServer.load()) return {"Удаленное устройство не подключено к серверу", Lamp::Yellow};
  switch (slot.datasourceChannelState.load()) {
    case dcsUnknown:
      return {"Подключение установлено, но от источника данных пока нет информации", Lamp::Yellow};
    case dcsConnecting:
      return {"Производится подключение туннеля", Lamp::Yellow};
    case dcsConnected:
      return {"Туннель открыт", Lamp::Green};
    case dcsClosed: {
      const StatusText reason = datasourceCloseReasonText(slot);
      return {WithValue("Тунель закрыт: %s", reason.Text), reason.LampIndex};
    }
  }
  return {"", Lamp::Red};
}

StatusText relayCloseReasonText(const TConnection& slot) {
  switch (slot.orvCloseReason.load()) {
    case orvCloseReason_notYetConnected:
      return {"Не произведено подключение", Lamp::Grey};
    case orvCloseReason_BadTunnelKey:
      return {"Ошибка в ключе туннеля", Lamp::Red};
    case orvCloseReason_ConnectionError:
      return {"Ошибка подключения к серверу", Lamp::Red};
    case orvCloseReason_Datasource:
      return {WithValue("Ошибка, источник данных сообщает: %s", datasourceStatusText(slot).Text), Lamp::Red};
    case orvCloseReason_ReconnectToADifferentServer:
      return {"Переподключаемся к серверу назначения", Lamp::Yellow};
    case orvConnectionClosedUnexpectedly:
      return {"Соединение было неожиданно закрыто", Lamp::Red};
  }
  return {"", Lamp::Red};
}

StatusText relayStatusText(const TConnection& slot) {
  switch (slot.orvConnectionStatus.load()) {
    case orvUnknown:
      return {"Нет информации", Lamp::Grey};
    case orvConnecting:
      return {"Устанавливается подключение...", Lamp::Yellow};
    case orvConnectedButNotAuthorizedYet:
      return {"Подключение установлено, но пока не авторизовано", Lamp::Yellow};
    case orvConnectedAndAuthorized:
      return datasourceStatusText(slot);
    case orvDisconnected: {
      const StatusText reason = relayCloseReasonText(slot);
      return {WithValue("Не подключен к серверу: %s", reason.Text), reason.LampIndex};
    }
  }
  return {"", Lamp::Red};
}

SlotStatus SlotStatusRedraw(const TConnection& slot) {
  switch (slot.SlotType) {
    case stComPort:
      return {true, comportStatusText(slot)};
    case stTCPClient:
      return {true, relayStatusText(slot)};
    case stTCPServer:
      break;
  }
  return {false, {"", Lamp::Grey}};
}

std::string TrafficText(const TConnection& slot) {
  return "S/R: " + std::to_string(slot.BytesWritten.load()) + "/" + std::to_string(slot.BytesRead.load()) + " b";
}

std::string InterferingTunnelQuestion(int32_t hubId, const std::string& extended) {
  return "Туннель #" + std::to_string(hubId) + ": с ip-адреса " + extended +
         " уже установлен другой туннель, который не позволяет работать этому туннелю. Повторить попытку и "
         "завершить мешающий туннель?";
}

}  // namespace orv
