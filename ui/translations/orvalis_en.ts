<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US" sourcelanguage="ru_RU">
<context>
    <name>orv::SecretToggle</name>
    <message>
        <source>Скрыть</source>
        <translation>Hide</translation>
    </message>
    <message>
        <source>Показать</source>
        <translation>Show</translation>
    </message>
    <message>
        <source>Скрыть: %1</source>
        <translation>Hide: %1</translation>
    </message>
    <message>
        <source>Показать: %1</source>
        <translation>Show: %1</translation>
    </message>
</context>
<context>
    <name>orv::StateLamp</name>
    <message>
        <source>серый</source>
        <translation>grey</translation>
    </message>
    <message>
        <source>красный</source>
        <translation>red</translation>
    </message>
    <message>
        <source>жёлтый</source>
        <translation>yellow</translation>
    </message>
    <message>
        <source>зелёный</source>
        <translation>green</translation>
    </message>
    <message>
        <source>Индикатор состояния: %1</source>
        <translation>State lamp: %1</translation>
    </message>
</context>
<context>
    <name>orv::TfrmConnection</name>
    <message>
        <source>Инфо</source>
        <translation>Info</translation>
    </message>
    <message>
        <source>Статус</source>
        <translation>Status</translation>
    </message>
    <message>
        <source>Удалить туннель</source>
        <translation>Delete tunnel</translation>
    </message>
</context>
<context>
    <name>orv::TfrmConnectionItemFrame</name>
    <message>
        <source>COM-порт</source>
        <translation>COM port</translation>
    </message>
    <message>
        <source>Путь к порту для программы</source>
        <translation>Port path for programs</translation>
    </message>
    <message>
        <source>Информация о порте:</source>
        <translation>Port information:</translation>
    </message>
    <message>
        <source>Информация о подключении:</source>
        <translation>Connection information:</translation>
    </message>
    <message>
        <source>Ключ туннеля</source>
        <translation>Tunnel key</translation>
    </message>
    <message>
        <source>Применить</source>
        <translation>Apply</translation>
    </message>
    <message>
        <source>Ком-порт</source>
        <translation>COM port</translation>
    </message>
    <message>
        <source>Сервер</source>
        <translation>Server</translation>
    </message>
    <message>
        <source>Туннель</source>
        <translation>Tunnel</translation>
    </message>
    <message>
        <source>сохранённый ключ не читается: введите ключ заново</source>
        <translation>the saved key cannot be read: enter the key again</translation>
    </message>
</context>
<context>
    <name>orv::TfrmIMEIFirewall</name>
    <message>
        <source>Настройки подключений</source>
        <translation>Connection settings</translation>
    </message>
    <message>
        <source>Порт входящих соединений</source>
        <translation>Incoming connections port</translation>
    </message>
    <message>
        <source>Номер порта</source>
        <translation>Port number</translation>
    </message>
    <message>
        <source>Правило файервола (на входящие соединения)</source>
        <translation>Firewall rule (for incoming connections)</translation>
    </message>
    <message>
        <source>Разрешить все IMEI кроме перечисленных</source>
        <translation>Allow every IMEI except those listed</translation>
    </message>
    <message>
        <source>Запретить все IMEI кроме перечисленных</source>
        <translation>Refuse every IMEI except those listed</translation>
    </message>
    <message>
        <source>Список исключений (по одному IMEI на строчке):</source>
        <translation>Exceptions (one IMEI per line):</translation>
    </message>
    <message>
        <source>Отмена</source>
        <translation>Cancel</translation>
    </message>
</context>
<context>
    <name>orv::TfrmOrvalisTunnel</name>
    <message>
        <source>Здесь появятся ваши туннели. Нажмите «Добавить туннель» и введите ключ туннеля от вашего сервиса.</source>
        <translation>Your tunnels will appear here. Press “Add tunnel” and enter the tunnel key from your service.</translation>
    </message>
    <message>
        <source>Добавить туннель</source>
        <translation>Add tunnel</translation>
    </message>
    <message>
        <source>Конфигурировать</source>
        <translation>Configure</translation>
    </message>
    <message>
        <source>Начать работу</source>
        <translation>Start work</translation>
    </message>
    <message>
        <source>Настройки</source>
        <translation>Settings</translation>
    </message>
    <message>
        <source>Сервер…</source>
        <translation>Server…</translation>
    </message>
    <message>
        <source>Язык (Language)</source>
        <translation>Language (Язык)</translation>
    </message>
    <message>
        <source>О программе</source>
        <translation>About</translation>
    </message>
    <message>
        <source>Открыть окно</source>
        <translation>Open window</translation>
    </message>
    <message>
        <source>Монитор трафика</source>
        <translation>Traffic monitor</translation>
    </message>
    <message>
        <source>Выход</source>
        <translation>Quit</translation>
    </message>
    <message>
        <source>не найден</source>
        <translation>not found</translation>
    </message>
    <message>
        <source>пары com0com (диспетчер устройств)</source>
        <translation>com0com pairs (Device Manager)</translation>
    </message>
    <message>
        <source>Orvalis Tunnel %1

Файл настроек: %2
Пары портов: %3
Qt %4</source>
        <translation>Orvalis Tunnel %1

Settings file: %2
Port pairs: %3
Qt %4</translation>
    </message>
    <message>
        <source>Неизвестная ошибка</source>
        <translation>Unknown error</translation>
    </message>
</context>
<context>
    <name>orv::TfrmRelaySettings</name>
    <message>
        <source>Сервер</source>
        <translation>Server</translation>
    </message>
    <message>
        <source>имя или адрес IPv4, при необходимости :порт</source>
        <translation>host name or IPv4 address, with :port if needed</translation>
    </message>
    <message>
        <source>32 шестнадцатеричные цифры</source>
        <translation>32 hexadecimal digits</translation>
    </message>
    <message>
        <source>&amp;Адрес сервера:</source>
        <translation>Server &amp;address:</translation>
    </message>
    <message>
        <source>Адрес сервера</source>
        <translation>Server address</translation>
    </message>
    <message>
        <source>&amp;Начальный ключ:</source>
        <translation>&amp;Initial key:</translation>
    </message>
    <message>
        <source>Начальный ключ</source>
        <translation>Initial key</translation>
    </message>
    <message>
        <source>начальный ключ</source>
        <translation>initial key</translation>
    </message>
    <message>
        <source>Настройки не прочитаны: %1</source>
        <translation>The settings could not be read: %1</translation>
    </message>
    <message>
        <source>Настройки не сохранены: %1</source>
        <translation>The settings were not saved: %1</translation>
    </message>
    <message>
        <source>Укажите адрес сервера.</source>
        <translation>Enter the server&apos;s address.</translation>
    </message>
    <message>
        <source>В адресе сервера не должно быть пробелов.</source>
        <translation>The server address must not contain spaces.</translation>
    </message>
    <message>
        <source>Адреса IPv6 не поддерживаются: укажите имя сервера или адрес IPv4.</source>
        <translation>IPv6 addresses are not supported: enter the server&apos;s name or IPv4 address.</translation>
    </message>
    <message>
        <source>Перед двоеточием укажите имя или адрес сервера.</source>
        <translation>Enter the server&apos;s name or address before the colon.</translation>
    </message>
    <message>
        <source>После двоеточия укажите номер порта от 1 до 65535.</source>
        <translation>After the colon, enter a port number from 1 to 65535.</translation>
    </message>
    <message>
        <source>Порт «%1» — не число: укажите номер от 1 до 65535.</source>
        <translation>Port “%1” is not a number: enter a number from 1 to 65535.</translation>
    </message>
    <message>
        <source>Порт %1 вне допустимых пределов: от 1 до 65535.</source>
        <translation>Port %1 is out of range: it must be from 1 to 65535.</translation>
    </message>
    <message>
        <source>«%1» — не адрес IPv4: нужны четыре числа от 0 до 255 через точку, без ведущих нулей.</source>
        <translation>“%1” is not an IPv4 address: it needs four numbers from 0 to 255 separated by dots, without leading zeros.</translation>
    </message>
    <message>
        <source>Знак «%1» недопустим в имени сервера: только латинские буквы, цифры, дефис и точка.</source>
        <translation>The character “%1” is not allowed in a server name: only Latin letters, digits, hyphen and dot.</translation>
    </message>
    <message>
        <source>В имени сервера лишняя точка: между точками должно быть хотя бы по одному знаку.</source>
        <translation>The server name has an extra dot: there must be at least one character between dots.</translation>
    </message>
    <message>
        <source>Часть имени сервера «%1» длиннее 63 знаков.</source>
        <translation>The part “%1” of the server name is longer than 63 characters.</translation>
    </message>
    <message>
        <source>Имя сервера длиннее 253 знаков.</source>
        <translation>The server name is longer than 253 characters.</translation>
    </message>
    <message>
        <source>Часть имени сервера «%1» не может начинаться или кончаться дефисом.</source>
        <translation>The part “%1” of the server name cannot begin or end with a hyphen.</translation>
    </message>
    <message>
        <source>Адрес сервера не подходит.</source>
        <translation>The server address is not valid.</translation>
    </message>
    <message>
        <source>В начальном ключе допустимы только шестнадцатеричные цифры 0–9 и a–f, а не «%1».</source>
        <translation>The initial key may contain only the hexadecimal digits 0–9 and a–f, not “%1”.</translation>
    </message>
    <message>
        <source>Начальный ключ — 32 шестнадцатеричные цифры, а введено знаков: %1.</source>
        <translation>The initial key is 32 hexadecimal digits, but %1 characters were entered.</translation>
    </message>
</context>
<context>
    <name>orv::TfrmTrafficMonitor</name>
    <message>
        <source>Очистить</source>
        <translation>Clear</translation>
    </message>
    <message>
        <source>Копировать всё</source>
        <translation>Copy all</translation>
    </message>
    <message>
        <source>Сохранить в файл…</source>
        <translation>Save to file…</translation>
    </message>
    <message>
        <source>Монитор трафика</source>
        <translation>Traffic monitor</translation>
    </message>
    <message>
        <source>Строки журнала</source>
        <translation>Log lines</translation>
    </message>
    <message>
        <source>Сохранить строки монитора</source>
        <translation>Save the monitor&apos;s lines</translation>
    </message>
    <message>
        <source>Текстовые файлы (*.txt);;Все файлы (*)</source>
        <translation>Text files (*.txt);;All files (*)</translation>
    </message>
    <message>
        <source>Не удалось сохранить файл %1:
%2</source>
        <translation>Could not save the file %1:
%2</translation>
    </message>
</context>
<context>
    <name>orv::TunnelTexts</name>
    <message>
        <source>Порт не найден</source>
        <translation>Port not found</translation>
    </message>
    <message>
        <source>Идет установка драйвера..</source>
        <translation>Installing the driver..</translation>
    </message>
    <message>
        <source>Не создан локальный COM-порт</source>
        <translation>No local COM port has been created</translation>
    </message>
    <message>
        <source>Не указан ключ туннеля</source>
        <translation>No tunnel key given</translation>
    </message>
    <message>
        <source>Нужно указать ключ туннеля</source>
        <translation>A tunnel key is required</translation>
    </message>
    <message>
        <source>Ошибка конфигурации туннеля</source>
        <translation>Tunnel configuration error</translation>
    </message>
    <message>
        <source>Ошибка конфигурирования туннеля. Возможно нужно обновить Orvalis Tunnel</source>
        <translation>Tunnel configuration error. Orvalis Tunnel may need an update</translation>
    </message>
    <message>
        <source>Нет информации</source>
        <translation>No information</translation>
    </message>
    <message>
        <source>Порт не открыт</source>
        <translation>Port not open</translation>
    </message>
    <message>
        <source>Порт не открыт туннелем, ошибка открытия порта</source>
        <translation>The tunnel could not open the port: open error</translation>
    </message>
    <message>
        <source>Порт не открыт сторонним приложением</source>
        <translation>Port not opened by the other program</translation>
    </message>
    <message>
        <source>Порт открыт сторонним приложением</source>
        <translation>Port opened by the other program</translation>
    </message>
    <message>
        <source>Ошибка открытия туннеля, из-за уже установленного другого туннеля, с ip адреса %s</source>
        <translation>Tunnel open error: another tunnel is already established from IP address %s</translation>
    </message>
    <message>
        <source>Ошибка открытия туннеля, из-за уже установленных %s конфликтующих туннелей</source>
        <translation>Tunnel open error: %s conflicting tunnels are already established</translation>
    </message>
    <message>
        <source>Ошибка открытия туннеля</source>
        <translation>Tunnel open error</translation>
    </message>
    <message>
        <source>Туннель времмено закрыт</source>
        <translation>Tunnel temporarily closed</translation>
    </message>
    <message>
        <source>Туннель закрыт из-за того, что с ip адреса %s был открыт новый туннель, с конфликтующими настройками</source>
        <translation>Tunnel closed: a new tunnel with conflicting settings was opened from IP address %s</translation>
    </message>
    <message>
        <source>Туннель закрыт, т.к. локальный канал закрыт</source>
        <translation>Tunnel closed because the local channel is closed</translation>
    </message>
    <message>
        <source>Туннель закрыт удаленным устройством</source>
        <translation>Tunnel closed by the remote device</translation>
    </message>
    <message>
        <source>Туннель закрыт из-за таймаута источника данных с веб сервером</source>
        <translation>Tunnel closed: the data source timed out with the web server</translation>
    </message>
    <message>
        <source>Ошибка открытия туннеля, из-за некорректных параметров</source>
        <translation>Tunnel open error: bad parameters</translation>
    </message>
    <message>
        <source>Соединение потеряно</source>
        <translation>Connection lost</translation>
    </message>
    <message>
        <source>Удаленное устройство не подключено к серверу</source>
        <translation>The remote device is not connected to the server</translation>
    </message>
    <message>
        <source>Подключение установлено, но от источника данных пока нет информации</source>
        <translation>Connected, but no word from the data source yet</translation>
    </message>
    <message>
        <source>Производится подключение туннеля</source>
        <translation>The tunnel is being connected</translation>
    </message>
    <message>
        <source>Туннель открыт</source>
        <translation>Tunnel open</translation>
    </message>
    <message>
        <source>Тунель закрыт: %s</source>
        <translation>Tunnel closed: %s</translation>
    </message>
    <message>
        <source>Не произведено подключение</source>
        <translation>No connection made</translation>
    </message>
    <message>
        <source>Ошибка в ключе туннеля</source>
        <translation>Wrong tunnel key</translation>
    </message>
    <message>
        <source>Ошибка подключения к серверу</source>
        <translation>Cannot connect to the server</translation>
    </message>
    <message>
        <source>Ошибка, источник данных сообщает: %s</source>
        <translation>Error, the data source reports: %s</translation>
    </message>
    <message>
        <source>Переподключаемся к серверу назначения</source>
        <translation>Reconnecting to the destination server</translation>
    </message>
    <message>
        <source>Соединение было неожиданно закрыто</source>
        <translation>The connection was closed unexpectedly</translation>
    </message>
    <message>
        <source>Устанавливается подключение...</source>
        <translation>Connecting...</translation>
    </message>
    <message>
        <source>Подключение установлено, но пока не авторизовано</source>
        <translation>Connected, not yet authorized</translation>
    </message>
    <message>
        <source>Не подключен к серверу: %s</source>
        <translation>Not connected to the server: %s</translation>
    </message>
    <message>
        <source>Туннель #%d: с ip-адреса %s уже установлен другой туннель, который не позволяет работать этому туннелю. Повторить попытку и завершить мешающий туннель?</source>
        <translation>Tunnel #%d: another tunnel is already established from IP address %s and keeps this tunnel from working. Try again and close the interfering tunnel?</translation>
    </message>
    <message>
        <source>В &quot;хабе&quot; должно быть сконфигурировано как минимум 2 ендпоинта.</source>
        <translation>A tunnel needs at least 2 configured endpoints.</translation>
    </message>
    <message>
        <source>Туннель: %d</source>
        <translation>Tunnel: %d</translation>
    </message>
    <message>
        <source>Туннель:</source>
        <translation>Tunnel:</translation>
    </message>
</context>
</TS>
