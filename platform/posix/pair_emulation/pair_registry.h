#pragma once
// The per-user registry of our Linux virtual null-modem pairs: which pair numbers exist and which
// A-side name ("COM<k>") each one has. The A side of a pair is a link under the registry folder that
// points at a pseudo-terminal slave while the tunnel holds the B side ("CNCB<n>") open.
//
// The registry lives in a user-owned folder (mode 0700) under the user's data folder, never in a
// shared temporary folder. Changes take an exclusive lock file and replace the record file
// atomically, so two processes installing or removing pairs at once cannot lose a record.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orv {

struct PosixPairRecord {
  int pairNumber = -1;
  std::string aSideName;            // "COM<k>"
  std::filesystem::path aSidePath;  // the link the user's program opens
};

// ($XDG_DATA_HOME, or $HOME/.local/share) + "/Lindqvo/OrvalisTunnel/pairs", created with mode 0700
// if missing. Throws std::runtime_error when no data folder is known or the folder is not a
// directory owned by the current user.
std::filesystem::path PairRegistryDir();

// Every recorded pair, ordered by pair number. Throws std::runtime_error when the registry
// cannot be read.
std::vector<PosixPairRecord> ListPairs();

// The pair numbered `pairNumber`, if recorded.
std::optional<PosixPairRecord> FindPair(int pairNumber);

// Records a new pair: the smallest free pair number and the smallest free A-side name COM<k>
// (k from 1). Throws std::runtime_error on failure.
PosixPairRecord InstallPair();

// Removes pair `pairNumber` and its A-side link. Returns false when no such pair is recorded.
bool RemovePair(int pairNumber);

// Where the A-side link named `aSideName` lives: <registry>/dev/<aSideName>.
std::filesystem::path PairASidePath(const std::string& aSideName);

// The tunnel-side device name of pair `pairNumber`: "CNCB" + n.
std::string PairBSideName(int pairNumber);

// The pair number in a tunnel-side device name "CNCB<n>"; nullopt for any other name.
std::optional<int> PairNumberOfBSideName(const std::string& deviceName);

}  // namespace orv
