/*
 * Keeps the user's list of installed pairs as a text file of "<pair number> COM<k>" lines in a
 * private folder, guarded by flock on a lock file beside it. ListPairs and FindPair take the lock
 * shared, while InstallPair and RemovePair take it exclusive around a read-parse-rewrite, so two
 * changes never interleave. Parsing is lenient and bounded, and lists handed out are sorted by
 * pair number with each A-side link path filled in. The folder is created on first use and checked
 * to be a directory the user owns.
 */
#include "platform/posix/pair_emulation/pair_registry.h"

#include "base/number_text.h"
#include "base/system_error.h"
#include "platform/posix/atomic_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string_view>

namespace orv {
namespace fs = std::filesystem;

namespace {

constexpr const char* kRecordFile = "pairs.list";
constexpr const char* kLockFile = ".lock";
constexpr const char* kLinkDir = "dev";
// Bounds on what we accept from the record file, which any program of the user could have written.
constexpr size_t kMaxRecordFileBytes = 1 << 20;
// The pair count and the largest pair number that parsing accepts; InstallPair refuses a new pair
// once the count is reached.
constexpr int kMaxPairs = 4096;
constexpr int kMaxPairNumber = 1 << 20;

[[noreturn]] void ThrowErrno(const std::string& what, int error) {
  throw std::runtime_error(what + ": " + SystemErrorText(static_cast<uint32_t>(error)));
}

// Up to nine characters: digits after an optional '-' ("-0" reads as 0), never a '+'; no negative value.
std::optional<int> ParseNumber(std::string_view text) {
  // Nine characters keep every accepted value within int.
  if (text.size() > 9 || text.starts_with('+')) return std::nullopt;
  const std::optional<int64_t> value = ParseSignedDecimal(text);
  if (!value || *value < 0) return std::nullopt;
  return static_cast<int>(*value);
}

std::optional<int> ComNumber(std::string_view name) {
  // "COM7" gives 7; "COM", "COM0" and "COMx" are rejected.
  if (name.size() < 4 || name.substr(0, 3) != "COM") return std::nullopt;
  const auto k = ParseNumber(name.substr(3));
  if (!k || *k < 1) return std::nullopt;
  return k;
}

// Creates `dir` (mode 0700) if missing and checks that it is a real directory of ours.
void EnsurePrivateDir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) ThrowErrno("cannot create " + dir.string(), errno);
  struct stat st {};
  // lstat rather than stat, so a symlink in the folder's place fails the directory check instead
  // of being followed.
  if (::lstat(dir.c_str(), &st) != 0) ThrowErrno("cannot inspect " + dir.string(), errno);
  if (!S_ISDIR(st.st_mode)) throw std::runtime_error(dir.string() + " is not a directory");
  if (st.st_uid != ::geteuid()) throw std::runtime_error(dir.string() + " is not owned by the current user");
  // Group and other permission bits are stripped from an existing folder, not just from a newly
  // created one.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) ThrowErrno("cannot restrict " + dir.string(), errno);
}

fs::path UserDataDir() {
  // XDG_DATA_HOME is used only when absolute; otherwise $HOME, then the password entry, supplies
  // the home folder.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return xdg;
  const char* home = std::getenv("HOME");
  std::string homeDir = home && *home == '/' ? home : "";
  if (homeDir.empty()) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
      homeDir = found->pw_dir;
  }
  if (homeDir.empty()) throw std::runtime_error("no home folder is known for the pair registry");
  return fs::path(homeDir) / ".local" / "share";
}

// Holds the registry's lock file locked for the lifetime of the object.
class RegistryLock {
 public:
  RegistryLock(const fs::path& dir, bool exclusive) {
    const fs::path path = dir / kLockFile;
    // O_NOFOLLOW keeps a symlink planted at the lock path from being opened.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) ThrowErrno("cannot open " + path.string(), errno);
    int rc;
    // Shared for readers, exclusive for writers; flock blocks until granted and is retried after
    // signals.
    do rc = ::flock(fd_, exclusive ? LOCK_EX : LOCK_SH);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int error = errno;
      ::close(fd_);
      ThrowErrno("cannot lock " + path.string(), error);
    }
  }
  ~RegistryLock() { ::close(fd_); }  // closing releases the lock
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;

 private:
  int fd_ = -1;
};

std::string ReadRecordFile(const fs::path& dir) {
  // A read that yields no value is treated as an empty registry.
  return posix::ReadWholeFile(dir / kRecordFile, kMaxRecordFileBytes).value_or(std::string());
}

// One "<pair number> COM<k>" per line. Lines that are not of that form, and repeats of a number or a
// name, are skipped: the registry then still lists every well-formed pair.
std::vector<PosixPairRecord> ParseRecords(std::string_view text) {
  std::vector<PosixPairRecord> records;
  std::set<int> numbers;
  std::set<std::string> names;
  // Once kMaxPairs records are kept, the rest of the file is ignored.
  while (!text.empty() && records.size() < static_cast<size_t>(kMaxPairs)) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const auto number = ParseNumber(line.substr(0, space));
    const std::string name(line.substr(space + 1));
    if (!number || *number > kMaxPairNumber || !ComNumber(name)) continue;
    // The first occurrence wins: with "3 COM5" then "3 COM6", the second line is dropped, as is
    // any later line reusing COM5.
    if (!numbers.insert(*number).second || !names.insert(name).second) continue;
    records.push_back({*number, name, {}});
  }
  // The file may be unsorted because InstallPair appends, so order is restored on every read.
  std::sort(records.begin(), records.end(),
            [](const PosixPairRecord& a, const PosixPairRecord& b) { return a.pairNumber < b.pairNumber; });
  return records;
}

// Replaces the record file whole: readers see either the old or the new list, never a mix.
void WriteRecords(const fs::path& dir, const std::vector<PosixPairRecord>& records) {
  std::string text;
  // Written in the order given, one line each; an empty list yields an empty file.
  for (const PosixPairRecord& r : records) text += std::to_string(r.pairNumber) + ' ' + r.aSideName + '\n';
  posix::ReplaceFileAtomically(dir / kRecordFile, text);
}

std::vector<PosixPairRecord> WithPaths(std::vector<PosixPairRecord> records) {
  for (PosixPairRecord& r : records) r.aSidePath = PairASidePath(r.aSideName);
  return records;
}

}  // namespace

fs::path PairRegistryDir() {
  // Only the final "pairs" folder is made private; its parents are created with default
  // permissions.
  const fs::path parent = UserDataDir() / "Lindqvo" / "OrvalisTunnel";
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (!fs::is_directory(parent, ec)) throw std::runtime_error("cannot create " + parent.string());
  const fs::path dir = parent / "pairs";
  EnsurePrivateDir(dir);
  return dir;
}

// Calls PairRegistryDir, so it may create the folder.
fs::path PairASidePath(const std::string& aSideName) { return PairRegistryDir() / kLinkDir / aSideName; }

std::string PairBSideName(int pairNumber) { return "CNCB" + std::to_string(pairNumber); }

std::optional<int> PairNumberOfBSideName(const std::string& deviceName) {
  // At least five characters, so "CNCB" alone is rejected; "CNCB12" gives 12.
  if (deviceName.size() < 5 || deviceName.compare(0, 4, "CNCB") != 0) return std::nullopt;
  return ParseNumber(std::string_view(deviceName).substr(4));
}

std::vector<PosixPairRecord> ListPairs() {
  const fs::path dir = PairRegistryDir();
  RegistryLock lock(dir, false);
  return WithPaths(ParseRecords(ReadRecordFile(dir)));
}

std::optional<PosixPairRecord> FindPair(int pairNumber) {
  for (PosixPairRecord& r : ListPairs())
    if (r.pairNumber == pairNumber) return std::move(r);
  return std::nullopt;
}

PosixPairRecord InstallPair() {
  const fs::path dir = PairRegistryDir();
  // The link folder is created before the lock is taken.
  EnsurePrivateDir(dir / kLinkDir);
  RegistryLock lock(dir, true);
  std::vector<PosixPairRecord> records = ParseRecords(ReadRecordFile(dir));
  if (records.size() >= static_cast<size_t>(kMaxPairs)) throw std::runtime_error("too many pairs are installed");
  std::set<int> numbers, comNumbers;
  for (const PosixPairRecord& r : records) {
    numbers.insert(r.pairNumber);
    // ParseRecords kept only names ComNumber accepts, so this always has a value.
    comNumbers.insert(*ComNumber(r.aSideName));
  }
  // Takes the lowest free pair number: with 0 and 2 taken, the new pair gets 1.
  int number = 0;
  while (numbers.count(number)) ++number;
  // Likewise the lowest free COM number from 1: with COM1 and COM2 taken, the new name is COM3.
  int com = 1;
  while (comNumbers.count(com)) ++com;
  PosixPairRecord fresh{number, "COM" + std::to_string(com), {}};
  records.push_back(fresh);
  WriteRecords(dir, records);
  // Only the path is filled in; the link itself is not created here.
  fresh.aSidePath = dir / kLinkDir / fresh.aSideName;
  return fresh;
}

bool RemovePair(int pairNumber) {
  const fs::path dir = PairRegistryDir();
  RegistryLock lock(dir, true);
  std::vector<PosixPairRecord> records = ParseRecords(ReadRecordFile(dir));
  const auto it = std::find_if(records.begin(), records.end(),
                               [&](const PosixPairRecord& r) { return r.pairNumber == pairNumber; });
  if (it == records.end()) return false;
  // The link name is taken before erase invalidates the iterator.
  const fs::path link = dir / kLinkDir / it->aSideName;
  records.erase(it);
  WriteRecords(dir, records);
  struct stat st {};
  // The record is rewritten first; the link is removed only if it is a symlink, and a missing one
  // is ignored.
  if (::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(link.c_str());
  return true;
}

}  // namespace orv
