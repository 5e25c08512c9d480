// com0com's pairs: the user's program opens the A side by its COM port name, and com0com's setup
// records its own folder.
#include "tunnels/pair_place.h"

namespace orv {

std::string UserSidePath(const TC0cPair& pair) { return pair.ComHuman; }

std::filesystem::path PairChangeWatchFolder() { return {}; }

void RecordSetupUtilityFolder(const std::filesystem::path&) {}

}  // namespace orv
