#pragma once
// A tunnel's side of the pair keeper: leasing a pair's pseudo-terminal master, and starting the keeper
// when none runs. The keeper program (orv-pair-keeper) is looked for beside the running program, then
// in the folder recorded for the pair setup utility.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv {

// The A side as the keeper last told it: whether a program holds it, and how many opens and closes
// it has seen (so that an open and a close told together are both seen).
struct ASideState {
  bool open = false;
  uint64_t changes = 0;
};

// Parses one state line of the keeper ("open 12", "closed 13").
std::optional<ASideState> ParseASideState(std::string_view line);

// An exclusive lease of one pair's master; ends with Release or the lease's destruction. The
// connection stays open while the lease lasts: the keeper tells every open and close of the A side on
// it, one state line each, and takes "flush" (empty what waits for a program that has let go).
class PairLease {
 public:
  PairLease() = default;
  PairLease(int master, int connection, std::string slavePath, ASideState state)
      : master_(master), connection_(connection), slavePath_(std::move(slavePath)), state_(state) {}
  ~PairLease() { Release(); }
  PairLease(PairLease&& other) noexcept;
  PairLease& operator=(PairLease&& other) noexcept;
  PairLease(const PairLease&) = delete;
  PairLease& operator=(const PairLease&) = delete;

  int Master() const { return master_; }
  int Connection() const { return connection_; }
  const std::string& SlavePath() const { return slavePath_; }
  // The A side when the lease began.
  ASideState InitialState() const { return state_; }
  bool Held() const { return master_ >= 0; }
  // Closes the master first, then the connection that holds the lease.
  void Release() noexcept;

 private:
  int master_ = -1;
  int connection_ = -1;
  std::string slavePath_;
  ASideState state_;
};

// Leases the master of pair `pairNumber` from the keeper of the user's registry, starting the keeper
// if needed. Throws std::system_error: EBUSY while another holder has it, ENOENT for a pair that is
// not installed, others when the keeper cannot be reached or started.
PairLease LeasePairMaster(int pairNumber);

// Starts the keeper of the user's registry unless one runs; it makes the A sides of the installed
// pairs exist. Throws std::system_error when it cannot be started.
void EnsurePairKeeper();

}  // namespace orv
