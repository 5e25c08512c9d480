#pragma once
// A tunnel's side of the pair keeper: leasing a pair's pseudo-terminal master, and starting the keeper
// when none runs. The keeper program (orv-pair-keeper) is looked for beside the running program, then
// in the folder recorded for the pair setup utility.
#include <string>

namespace orv {

// An exclusive lease of one pair's master; ends with Release or the lease's destruction.
class PairLease {
 public:
  PairLease() = default;
  PairLease(int master, int connection, std::string slavePath)
      : master_(master), connection_(connection), slavePath_(std::move(slavePath)) {}
  ~PairLease() { Release(); }
  PairLease(PairLease&& other) noexcept;
  PairLease& operator=(PairLease&& other) noexcept;
  PairLease(const PairLease&) = delete;
  PairLease& operator=(const PairLease&) = delete;

  int Master() const { return master_; }
  const std::string& SlavePath() const { return slavePath_; }
  bool Held() const { return master_ >= 0; }
  // Closes the master first, then the connection that holds the lease.
  void Release() noexcept;

 private:
  int master_ = -1;
  int connection_ = -1;
  std::string slavePath_;
};

// Leases the master of pair `pairNumber` from the keeper of the user's registry, starting the keeper
// if needed. Throws std::system_error: EBUSY while another holder has it, ENOENT for a pair that is
// not installed, others when the keeper cannot be reached or started.
PairLease LeasePairMaster(int pairNumber);

// Starts the keeper of the user's registry unless one runs; it makes the A sides of the installed
// pairs exist. Throws std::system_error when it cannot be started.
void EnsurePairKeeper();

}  // namespace orv
