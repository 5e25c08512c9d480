/*
 * Reads and saves each tunnel's settings under key names built from the tunnel number. The tunnel
 * key passes through a KeyProtector whose key file sits beside the settings file. Reads take each
 * key with its default. A save collects name and value pairs, protecting keys as they are added,
 * and Commit hands the whole list to ReplaceSection in one call.
 */
#include "settings/connections_section.h"

#include "core/trafficMonU.h"
#include "settings/key_protector.h"

namespace orv {

namespace {

// The key file lives beside the settings file.
std::filesystem::path KeyFolderOf(const IniFile& ini) {
  // Without a settings file a key file would land in the working folder.
  if (ini.FileName().empty())
    throw IniFileError("No settings file is known: the user's application-data folder is missing");
  return ini.FileName().parent_path();
}

}  // namespace

// Hub 2 with suffix "Tunnel" gives "Connection2Tunnel".
std::string ConnectionKeyName(int hubId, std::string_view suffix) {
  return "Connection" + std::to_string(hubId) + std::string(suffix);
}

bool TunnelSaved(const IniFile& ini, int hubId) {
  return ini.ValueExists(kConnectionsSection, ConnectionKeyName(hubId, "Tunnel"));
}

TunnelSettings ReadTunnelSettings(const IniFile& ini, int hubId) {
  // Returning before CreateKeyProtector avoids the throw that KeyFolderOf gives when no file is
  // known.
  if (ini.FileName().empty()) return {};  // no file: every key reads as its default
  const auto protector = CreateKeyProtector(KeyFolderOf(ini));
  return ReadTunnelSettings(ini, hubId, *protector);
}

TunnelSettings ReadTunnelSettings(const IniFile& ini, int hubId, KeyProtector& protector) {
  TunnelSettings settings;
  settings.ComportPairIdHint =
      ini.ReadInteger(kConnectionsSection, ConnectionKeyName(hubId, "ComPort"), kNoComportPairId);
  settings.ServerPortNumberHint =
      ini.ReadInteger(kConnectionsSection, ConnectionKeyName(hubId, "ServPort"), kDefaultServerPortNumberHint);
  const std::string keyName = ConnectionKeyName(hubId, "Tunnel");
  settings.TunnelKey = TunnelKeyFromStored(ini.ReadString(kConnectionsSection, keyName, ""), protector);
  if (settings.TunnelKey.Unreadable())
    WriteLog("Settings: the tunnel key " + keyName +
             " cannot be turned back (protected for another user or machine, its key file lost, or damaged);"
             " it stays stored as it is until a new key is entered");
  return settings;
}

// KeyFolderOf throws IniFileError here when ini has no file name, before anything can be
// collected.
ConnectionsSave::ConnectionsSave(const IniFile& ini) : ConnectionsSave(CreateKeyProtector(KeyFolderOf(ini))) {}

ConnectionsSave::ConnectionsSave(std::unique_ptr<KeyProtector> protector) : protector_(std::move(protector)) {}

ConnectionsSave::~ConnectionsSave() = default;

void ConnectionsSave::WriteTunnelKey(int hubId, const TunnelKeyValue& key) {
  // The key is protected now, so a failure throws while the file is still untouched. values_ may
  // hold repeated names; ReplaceSection merges them.
  values_.emplace_back(ConnectionKeyName(hubId, "Tunnel"), StoredTunnelKey(key, *protector_));
}

void ConnectionsSave::WriteComportPairIdHint(int hubId, int pairId) {
  values_.emplace_back(ConnectionKeyName(hubId, "ComPort"), std::to_string(pairId));
}

void ConnectionsSave::WriteServerPortNumberHint(int hubId, int port) {
  values_.emplace_back(ConnectionKeyName(hubId, "ServPort"), std::to_string(port));
}

// Nothing reaches ini before this call. An empty values_ erases the section.
void ConnectionsSave::Commit(IniFile& ini) const { ini.ReplaceSection(kConnectionsSection, values_); }

}  // namespace orv
