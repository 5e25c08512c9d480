#pragma once
// The tunnels in section "Connections" of the settings file: for tunnel N (counted from 0) the keys
// "Connection<N>Tunnel" (the tunnel key, protected), "Connection<N>ComPort" (its virtual port pair,
// -1 for none) and "Connection<N>ServPort" (its server slot's port). The list ends at the first N
// without a "Tunnel" key.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "settings/ini_file.h"
#include "settings/tunnel_key_protection.h"

namespace orv {

class KeyProtector;

inline constexpr std::string_view kConnectionsSection = "Connections";
inline constexpr int kNoComportPairId = -1;
inline constexpr int kDefaultServerPortNumberHint = 509;

// "Connection%d" formatted with `hubId`, followed by `suffix` ("Tunnel", "ComPort" or "ServPort").
std::string ConnectionKeyName(int hubId, std::string_view suffix);

// What the file holds for one tunnel, with the defaults for missing or unparsable keys.
struct TunnelSettings {
  int ComportPairIdHint = kNoComportPairId;
  int ServerPortNumberHint = kDefaultServerPortNumberHint;
  TunnelKeyValue TunnelKey;  // turned back from its protected form; empty text when none was given
};

// Whether tunnel `hubId` is saved, i.e. its "Tunnel" key is present (an empty key counts).
bool TunnelSaved(const IniFile& ini, int hubId);

// Reads pair, port and key of tunnel `hubId`, in that order. The key file used to turn the key back
// is the one beside the settings file. A key that cannot be turned back comes back unreadable (see
// TunnelKeyValue) and is reported in the event log, without the stored value.
TunnelSettings ReadTunnelSettings(const IniFile& ini, int hubId);
TunnelSettings ReadTunnelSettings(const IniFile& ini, int hubId, KeyProtector& protector);

// The configuration save. The whole section is built here first, each key protected as it is
// added, and Commit then writes it in one replace; so a key that cannot be protected, or a write
// that fails, leaves the file exactly as it was.
class ConnectionsSave {
 public:
  // Keys protected with the key file beside `ini`'s file.
  explicit ConnectionsSave(const IniFile& ini);
  explicit ConnectionsSave(std::unique_ptr<KeyProtector> protector);
  ~ConnectionsSave();
  ConnectionsSave(const ConnectionsSave&) = delete;
  ConnectionsSave& operator=(const ConnectionsSave&) = delete;

  // In the order the tunnels' slots are visited; a key given twice keeps its first place and takes
  // the last value. WriteTunnelKey throws std::runtime_error when the key cannot be protected.
  void WriteTunnelKey(int hubId, const TunnelKeyValue& key);
  void WriteComportPairIdHint(int hubId, int pairId);
  void WriteServerPortNumberHint(int hubId, int port);

  // Replaces section Connections of `ini` with what was written here (nothing written: the section
  // is erased). Throws IniFileError when the file cannot be written; it is then left as it was.
  void Commit(IniFile& ini) const;

 private:
  std::unique_ptr<KeyProtector> protector_;
  std::vector<std::pair<std::string, std::string>> values_;
};

}  // namespace orv
