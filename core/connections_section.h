#pragma once
// The tunnels in section "Connections" of the settings file: for tunnel N (counted from 0) the keys
// "Connection<N>Tunnel" (the tunnel key, protected), "Connection<N>ComPort" (its virtual port pair,
// -1 for none) and "Connection<N>ServPort" (its server slot's port). The list ends at the first N
// without a "Tunnel" key.
#include <string>
#include <string_view>

#include "core/ini_file.h"

namespace orv {

inline constexpr std::string_view kConnectionsSection = "Connections";
inline constexpr int kNoComportPairId = -1;
inline constexpr int kDefaultServerPortNumberHint = 509;

// "Connection%d" formatted with `hubId`, followed by `suffix` ("Tunnel", "ComPort" or "ServPort").
std::string ConnectionKeyName(int hubId, std::string_view suffix);

// What the file holds for one tunnel, with the defaults for missing or unparsable keys.
struct TTunnelSettings {
  int ComportPairIdHint = kNoComportPairId;
  int ServerPortNumberHint = kDefaultServerPortNumberHint;
  std::string TunnelKey;  // turned back from its protected form; empty when none was given
};

// Whether tunnel `hubId` is saved, i.e. its "Tunnel" key is present (an empty key counts).
bool TunnelSaved(const IniFile& ini, int hubId);

// Reads pair, port and key of tunnel `hubId`, in that order. The key file used to turn the key back
// is the one beside the settings file.
TTunnelSettings ReadTunnelSettings(const IniFile& ini, int hubId);

// The configuration save rewrites the whole section: erase it, then write every tunnel in order.
void EraseConnections(IniFile& ini);
void WriteTunnelKey(IniFile& ini, int hubId, std::string_view key);  // stored protected
void WriteComportPairIdHint(IniFile& ini, int hubId, int pairId);
void WriteServerPortNumberHint(IniFile& ini, int hubId, int port);

}  // namespace orv
