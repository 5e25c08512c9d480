#pragma once
// The pair keeper: one small process per user that holds the pseudo-terminal of every installed pair,
// so that a pair's A side (and a program's open handle on it) lives as long as the pair is installed,
// not as long as a tunnel holds its B side.
//
// It keeps, per pair, the master of a pseudo-terminal whose slave the A-side link points at. A tunnel
// leases the master over a Unix socket in the registry folder (the descriptor passed with SCM_RIGHTS);
// the lease is exclusive and ends when the tunnel closes its connection or dies; on that connection the
// keeper tells the holder every open and close of the A side. While nobody holds the lease, what the
// program writes is read and dropped, as on a null-modem cable with nobody at the far end. The keeper
// holds the slave itself too, so that what a program leaves set on the terminal (TIOCEXCL) is cleared
// when it closes: an A side is exclusive only while its program asks for it, as a serial device is.
// The keeper follows the registry file: new pairs get a pseudo-terminal, removed pairs lose theirs and
// their link, and it ends when no pair is left or the registry folder goes away.
#include <filesystem>
#include <string>

namespace orv {

// The keeper's socket and lock in the registry folder.
std::filesystem::path PairKeeperSocketPath(const std::filesystem::path& registryDir);
std::filesystem::path PairKeeperLockPath(const std::filesystem::path& registryDir);

// Runs the keeper of `registryDir` in this process until it has nothing left to keep. `ready` is
// called once the socket takes connections (or when another keeper already runs: then it returns at
// once). Returns the exit status for the process.
int RunPairKeeper(const std::filesystem::path& registryDir, void (*ready)(void* context), void* context);

}  // namespace orv
