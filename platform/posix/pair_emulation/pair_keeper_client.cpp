/*
 * Finds the running keeper and leases a pair's master from it. LeasePairMaster gets the registry
 * folder, then ConnectStartingKeeper connects to the keeper's socket and spawns the keeper program
 * when nothing listens. It sends one "lease <n>" line, and ReadReply takes the reply line together
 * with the master descriptor passed alongside it. On "ok" the descriptor and the still-open
 * connection move into a PairLease, whose move operations keep each descriptor owned by exactly
 * one object. On any other answer both are closed and the reply becomes a std::system_error code;
 * EnsurePairKeeper does the same connect-or-start step without leasing.
 */
#include "platform/posix/pair_emulation/pair_keeper_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/number_text.h"
#include "pairs/c0c_install_dir.h"
#include "platform/posix/pair_emulation/pair_keeper.h"
#include "platform/posix/pair_emulation/pair_registry.h"
#include "platform/posix/pair_emulation/registry_standin.h"
#include "platform/posix/spawn.h"

namespace orv {
namespace fs = std::filesystem;

namespace {

constexpr const char* kKeeperProgram = "orv-pair-keeper";
// Bounds the whole reply, not each byte: ReadReply computes one deadline and shrinks each poll's
// timeout towards it.
constexpr std::chrono::milliseconds kReplyWait{5000};

[[noreturn]] void Throw(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

void CloseFd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Beside the running program first (the pair tools, a build folder), then in the installed pair tools'
// folder, then where the pair setup utility was recorded.
fs::path KeeperProgram() {
  std::error_code error;
  // A failed read (no /proc, say) skips both folders here and goes straight to the recorded setup
  // folder.
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (!error) {
    const fs::path tools = PairToolsFolder(self.parent_path());
    for (const fs::path& folder : {self.parent_path(), tools})
      if (fs::is_regular_file(folder / kKeeperProgram, error)) return folder / kKeeperProgram;
  }
  RegistryStandInReader registry;
  const fs::path recorded = com0comInstallDir(registry);  // the setup utility's folder
  if (!recorded.empty() && fs::is_regular_file(recorded / kKeeperProgram, error)) return recorded / kKeeperProgram;
  Throw(ENOENT, std::string("the pair keeper (") + kKeeperProgram + ") was not found beside the program");
}

// A connection to the keeper of `dir`, or -1 when none listens.
int Connect(const fs::path& dir) {
  const std::string path = PairKeeperSocketPath(dir).string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path needs room for the terminating zero, so a path of exactly sizeof sun_path characters
  // is refused too.
  if (path.size() >= sizeof address.sun_path) Throw(ENAMETOOLONG, "the pair registry's path is too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Throw(errno, "socket");
  int rc;
  do rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  while (rc != 0 && errno == EINTR);
  if (rc == 0) return fd;
  const int error = errno;
  ::close(fd);
  // A missing socket file or one nobody accepts on both mean no keeper runs, which the callers
  // answer by starting one; any other error is thrown.
  if (error == ENOENT || error == ECONNREFUSED) return -1;
  Throw(error, "cannot reach the pair keeper");
}

// Starts the keeper and returns once it takes connections (or has found nothing to keep).
void StartKeeper(const fs::path& dir) {
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  SpawnRequest request;
  request.program = KeeperProgram();
  request.arguments = {dir.string()};
  // The spawned keeper's output goes to /dev/null; the descriptor is closed on both the success
  // and the throwing path.
  request.outputFd = devNull;
  pid_t pid;
  try {
    pid = SpawnProgram(request);
  } catch (...) {
    if (devNull >= 0) ::close(devNull);
    throw;
  }
  if (devNull >= 0) ::close(devNull);
  WaitForExit(pid);  // the keeper's first process ends once its daemon is ready
}

int ConnectStartingKeeper(const fs::path& dir) {
  // Each round connects first and starts a keeper only on failure, so up to three starts are tried
  // before the last connect decides.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = Connect(dir);
    if (fd >= 0) return fd;
    StartKeeper(dir);  // a keeper that was just ending may have left: start one and look again
  }
  const int fd = Connect(dir);
  if (fd < 0) Throw(ENOENT, "no pair is installed");
  return fd;
}

// Reads the reply line and the descriptor that may come with it, and nothing after the line: the state
// lines that follow are the port's to read.
std::string ReadReply(int connection, int& passed) {
  passed = -1;
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kReplyWait;
  // Stops at the first newline or after 512 bytes; with no newline by then the whole text is
  // returned and later fails to match any known answer.
  while (line.find('\n') == std::string::npos && line.size() < 512) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{connection, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) == 0) Throw(ETIMEDOUT, "the pair keeper did not answer");
    // One byte per recvmsg keeps the state lines that follow the reply unread on the socket for
    // the lease holder.
    char buffer[1];
    iovec part{buffer, sizeof buffer};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // MSG_CMSG_CLOEXEC marks the received descriptor close-on-exec from the start, so a program
    // spawned meanwhile does not inherit the master.
    const ssize_t n = ::recvmsg(connection, &message, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Throw(n == 0 ? ECONNRESET : errno, "the pair keeper closed the connection");
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
      int fd;
      std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
      // If more than one descriptor arrives, only the last is kept and earlier ones are closed
      // rather than leaked.
      if (passed >= 0) ::close(passed);
      passed = fd;
    }
    line.append(buffer, static_cast<size_t>(n));
  }
  return line.substr(0, line.find('\n'));
}

}  // namespace

std::optional<ASideState> ParseASideState(std::string_view line) {
  ASideState state;
  if (line.starts_with("open ")) {
    state.open = true;
    line.remove_prefix(5);
  } else if (line.starts_with("closed ")) {
    line.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  // The count after the word must parse, else the line is rejected; "closed 13" gives open false
  // and changes 13.
  const std::optional<uint64_t> changes = ParseDigits(line, 19);
  if (!changes) return std::nullopt;
  state.changes = *changes;
  return state;
}

PairLease::PairLease(PairLease&& other) noexcept
    : master_(other.master_),
      connection_(other.connection_),
      slavePath_(std::move(other.slavePath_)),
      state_(other.state_) {
  // Leaves the source empty so that only the new object closes the descriptors.
  other.master_ = other.connection_ = -1;
}

PairLease& PairLease::operator=(PairLease&& other) noexcept {
  if (this != &other) {
    // Closes whatever this lease held before taking over the other's descriptors.
    Release();
    master_ = other.master_;
    connection_ = other.connection_;
    slavePath_ = std::move(other.slavePath_);
    state_ = other.state_;
    other.master_ = other.connection_ = -1;
  }
  return *this;
}

void PairLease::Release() noexcept {
  CloseFd(master_);
  CloseFd(connection_);
}

PairLease LeasePairMaster(int pairNumber) {
  fs::path dir;
  try {
    dir = PairRegistryDir();
  } catch (const std::exception& error) {
    // Registry failures are rethrown as ENOENT so that callers only ever see std::system_error.
    Throw(ENOENT, error.what());
  }
  int connection = ConnectStartingKeeper(dir);
  const std::string request = "lease " + std::to_string(pairNumber) + "\n";
  // MSG_NOSIGNAL turns a keeper that already hung up into an error return instead of SIGPIPE; a
  // short send counts as failure.
  if (::send(connection, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    const int error = errno;
    ::close(connection);
    Throw(error, "cannot ask the pair keeper");
  }
  int master = -1;
  std::string reply;
  try {
    reply = ReadReply(connection, master);
  } catch (...) {
    ::close(connection);
    throw;
  }
  // For "ok 7 closed 4" (hypothetical slave "7"), rest is "7 closed 4", the slave path is "7" and
  // the state is closed with 4 changes; any other shape falls through to EPROTO.
  if (reply.starts_with("ok ") && master >= 0) {
    // "ok <slave> <state>"
    const std::string rest = reply.substr(3);
    const size_t space = rest.find(' ');
    const std::optional<ASideState> state =
        space == std::string::npos ? std::nullopt : ParseASideState(std::string_view(rest).substr(space + 1));
    if (state) return PairLease(master, connection, rest.substr(0, space), *state);
  }
  // The master may have arrived with a refusal or a malformed reply, so it is closed here too.
  if (master >= 0) ::close(master);
  ::close(connection);
  if (reply == "busy") Throw(EBUSY, "the pair is held by another tunnel");
  if (reply == "absent") Throw(ENOENT, "the pair is not installed");
  Throw(EPROTO, "the pair keeper answered \"" + reply + "\"");
}

void EnsurePairKeeper() {
  const fs::path dir = PairRegistryDir();
  // The connection only proves a keeper listens and is closed at once.
  if (const int fd = Connect(dir); fd >= 0) {
    ::close(fd);
    return;
  }
  StartKeeper(dir);
}

}  // namespace orv
