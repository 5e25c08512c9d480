/*
 * Reads and writes one tunnel's entries in the Connections section, naming each key from the
 * tunnel number and a suffix. Tunnel keys pass through ProtectTunnelKey on write and
 * UnprotectTunnelKey on read, both given the settings file's own folder, so reading and writing
 * use the key file beside that settings file.
 */
#include "core/connections_section.h"

#include "core/tunnel_key_protection.h"

namespace orv {

namespace {

// The key file lives beside the settings file.
std::filesystem::path KeyFolderOf(const IniFile& ini) { return ini.FileName().parent_path(); }

}  // namespace

// For example hubId 2 with suffix "ServPort" gives "Connection2ServPort"; a negative id keeps its
// minus sign.
std::string ConnectionKeyName(int hubId, std::string_view suffix) {
  return "Connection" + std::to_string(hubId) + std::string(suffix);
}

bool TunnelSaved(const IniFile& ini, int hubId) {
  return ini.ValueExists(kConnectionsSection, ConnectionKeyName(hubId, "Tunnel"));
}

TTunnelSettings ReadTunnelSettings(const IniFile& ini, int hubId) {
  TTunnelSettings settings;
  settings.ComportPairIdHint = ini.ReadInteger(kConnectionsSection, ConnectionKeyName(hubId, "ComPort"), kNoComportPairId);
  settings.ServerPortNumberHint =
      ini.ReadInteger(kConnectionsSection, ConnectionKeyName(hubId, "ServPort"), kDefaultServerPortNumberHint);
  // A missing Tunnel key is passed on as empty text.
  settings.TunnelKey =
      UnprotectTunnelKey(ini.ReadString(kConnectionsSection, ConnectionKeyName(hubId, "Tunnel"), ""), KeyFolderOf(ini));
  return settings;
}

void EraseConnections(IniFile& ini) { ini.EraseSection(kConnectionsSection); }

void WriteTunnelKey(IniFile& ini, int hubId, std::string_view key) {
  ini.WriteString(kConnectionsSection, ConnectionKeyName(hubId, "Tunnel"), ProtectTunnelKey(key, KeyFolderOf(ini)));
}

void WriteComportPairIdHint(IniFile& ini, int hubId, int pairId) {
  ini.WriteInteger(kConnectionsSection, ConnectionKeyName(hubId, "ComPort"), pairId);
}

void WriteServerPortNumberHint(IniFile& ini, int hubId, int port) {
  ini.WriteInteger(kConnectionsSection, ConnectionKeyName(hubId, "ServPort"), port);
}

}  // namespace orv
