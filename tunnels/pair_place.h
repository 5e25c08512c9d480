#pragma once
// Where a pair is found on this platform: the path the user's program opens for its A side, and the
// record of the setup utility's folder that pair installation looks up.
#include <filesystem>
#include <string>

#include "pairs/c0c.h"

namespace orv {

// The COM port name on Windows; on Linux the A side's link in the pair registry.
std::string UserSidePath(const TC0cPair& pair);

// Where pairs come and go on this platform, for a watch that stands in for the system's device-change
// message: on Linux the pair registry folder; empty on Windows, where the message itself arrives.
std::filesystem::path PairChangeWatchFolder();

// Makes `folder` the setup utility's folder for pair installation unless a usable one is recorded
// already. On Windows com0com's own setup records it, so nothing is written there.
void RecordSetupUtilityFolder(const std::filesystem::path& folder);

}  // namespace orv
