#pragma once
// The inventory of com0com port pairs and their installation and removal.
//
// A handler scans the present devices once when created and keeps the result: a snapshot, not a live
// view. Records it hands out stay valid until the same handler rescans (addPair) or is destroyed; a
// receiver that keeps a name copies the string.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "pairs/pair_services.h"

namespace orv {

struct TC0cPair {
  std::string ComHuman;   // COM port name of the A side (the user's port); empty while unknown
  std::string ComHidden;  // device name of the B side (the tunnel's port), "CNCB" + n; empty while unknown
  int32_t PairId = -1;    // com0com's pair number n
};
using PC0cPair = TC0cPair*;

// A text that should hold a pair number but does not.
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A pair that the setup utility did not remove: it was not found, or it ended with a failure.
class EPairNotRemoved : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The pair number that the setup utility's output names as installed ("CNCA<n> ..." at the start of a
// line, blanks before it ignored); nullopt when it names none.
std::optional<int32_t> InstalledPairOfSetupOutput(std::string_view output);

class TC0cPortsHandler {
 public:
  // Scans at once; an empty inventory is a normal result. Throws EConvertError on a malformed pair number.
  explicit TC0cPortsHandler(PairServices services);
  virtual ~TC0cPortsHandler();
  TC0cPortsHandler(const TC0cPortsHandler&) = delete;
  TC0cPortsHandler& operator=(const TC0cPortsHandler&) = delete;

  // The first record with `pairId`, or null (always null for -1, "no pair").
  PC0cPair findPairByPairId(int32_t pairId) const;

  // Installs one pair through the elevated installer and returns its record from the refreshed
  // inventory: the pair the setup utility's output names, so an installation running at the same time
  // never hands its pair to this one. Null when no pair is named (installFailure() then says why).
  // Invalidates every record obtained before the call. A failed start (including a declined elevation)
  // throws and leaves the inventory untouched.
  PC0cPair addPair();
  // Why the last addPair returned null; empty after a success.
  const std::string& installFailure() const { return installFailure_; }

  // Removes pair `pairId` through com0com's setup utility. Throws EPairNotRemoved when the utility is
  // not found or ends with a failure, and the start's error when it cannot start.
  static void UninstallPair(const PairServices& services, int32_t pairId);

  // Read-only view of the records, in the order each pair number was first met.
  const std::vector<std::unique_ptr<TC0cPair>>& pairList() const { return pairList_; }

 private:
  void scanPairs();
  void clearPairs();
  PC0cPair getOrAddPair(int32_t pairId);
  void scanDevice(DeviceSet& set);

  PairServices services_;
  std::vector<std::unique_ptr<TC0cPair>> pairList_;
  std::string installFailure_;
};

// Starts `program` through the shell, with the elevation verb unless the user is an administrator, and
// returns once it has ended, keeping the caller's loop alive meanwhile, with its exit code (nullopt when
// the shell gave no process to wait for, or the code is unknown). `owner` is an opaque window handle and
// may be null. Throws EOSError when the start or the wait fails.
std::optional<uint32_t> runElevatedAndWait(const PairServices& services, void* owner,
                                           const std::filesystem::path& program, std::string_view parameters);

// Membership of the current token in the builtin local group `rid` (544: Administrators).
bool isMemberOfLocalGroup(const PairServices& services, uint32_t rid);

// A name beginning with "~" in the user's temporary folder that nothing (no file, folder or link) has;
// the file is not created, since the installer creates it only where nothing is. Throws when every
// candidate is taken.
std::filesystem::path makeTempFileName(const PairServices& services);

// com0com's installation folder as recorded in the registry, possibly empty.
std::filesystem::path com0comInstallDir(const PairServices& services);

}  // namespace orv
