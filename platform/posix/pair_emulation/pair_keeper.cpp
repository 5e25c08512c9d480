#include "platform/posix/pair_emulation/pair_keeper.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "base/number_text.h"
#include "platform/posix/pair_emulation/pair_registry.h"

namespace orv {
namespace fs = std::filesystem;

namespace {

// Bounds on what a client may make the keeper hold.
constexpr size_t kMaxClients = 256;
constexpr size_t kMaxRequest = 64;
// What one turn reads of a pair nobody leases: a program that writes without pause never keeps the keeper
// from the other pairs and the lease requests for longer than that takes.
constexpr size_t kMaxDrainPerTurn = 64 * 1024;
// How long the listener rests after accept failed for want of descriptors.
constexpr int kAcceptRestMs = 100;
// An open is told before its descriptor shows in /proc: a look that finds nobody after an open is made
// again this often, this many times, before the open is taken for one that closed at once.
constexpr int kRelookMs = 2;
constexpr int kRelooks = 10;

volatile sig_atomic_t stopRequested = 0;
extern "C" void OnStop(int) { stopRequested = 1; }

void CloseFd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Sends what fits now; false when the holder's socket is full (or gone).
bool Send(int connection, std::string_view text, int passFd = -1) {
  iovec part{const_cast<char*>(text.data()), text.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (passFd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &passFd, sizeof(int));
  }
  ssize_t n;
  do n = ::sendmsg(connection, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(text.size());
}

struct Pair {
  int number = -1;
  fs::path link;
  std::string slavePath;
  int master = -1;
  // Ours for the pair's whole life, opened before the watch: it never shows up among the programs' opens
  // and closes, keeps the master from ever hanging up, and clears what a program left set on the terminal.
  int slave = -1;
  int watch = -1;        // inotify watch on the slave: the programs' opens and closes
  int lease = -1;        // the connection that holds the lease
  bool held = false;     // a program holds the A side (as last looked up)
  uint64_t changes = 0;  // opens and closes of the A side so far, as the lease holder is told them
  bool sawOpen = false;  // open and close events in this turn: when to look again who holds it
  bool sawClose = false;
  int relooks = 0;           // looks made again after an open that /proc did not show yet
  bool flushWanted = false;  // the holder asked to empty the program's input once nobody holds the A side
  bool tellPending = false;  // the holder's socket was full: the state goes when it can take it
  bool broken = false;       // the master reports an error: it is not read any more
};

class Keeper {
 public:
  explicit Keeper(fs::path dir) : dir_(std::move(dir)) {}

  int Run(void (*ready)(void*), void* context, const sigset_t* waitMask) {
    waitMask_ = waitMask;
    lock_ = ::open(PairKeeperLockPath(dir_).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_ < 0) return 1;
    if (::flock(lock_, LOCK_EX | LOCK_NB) != 0) {
      ready(context);  // another keeper runs: it answers
      return 0;
    }
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) return 1;
    Rescan();
    if (pairs_.empty()) {
      ready(context);
      return Finish(0);
    }
    if (!Listen()) {
      ready(context);
      return Finish(1);
    }
    // The registry file is replaced whole (moved in) at every change. Our socket going away means the
    // registry is being removed (our open files keep the folder itself from reporting its own removal
    // until we let go) or that nobody can reach us any more: either way the keeper ends.
    registryWatch_ = ::inotify_add_watch(inotify_, dir_.c_str(),
                                         IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF);
    if (registryWatch_ < 0) {
      ready(context);
      return Finish(1);
    }
    Rescan();  // what changed before the watch
    ready(context);
    while (!stopRequested && !pairs_.empty())
      if (!Turn()) return Finish(1);
    return Finish(0);
  }

 private:
  bool Listen() {
    const std::string path = PairKeeperSocketPath(dir_).string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return false;
    ::unlink(path.c_str());  // a socket left by a keeper that died; we hold the lock now
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    ::chmod(path.c_str(), 0600);
    return ::listen(listener_, 16) == 0;
  }

  int Finish(int status) {
    for (auto& [number, pair] : pairs_) Drop(pair);
    pairs_.clear();
    for (int client : clients_) ::close(client);
    clients_.clear();
    if (listener_ >= 0) {
      ::unlink(PairKeeperSocketPath(dir_).c_str());
      CloseFd(listener_);
    }
    CloseFd(inotify_);
    CloseFd(lock_);
    return status;
  }

  // One wait and what it brought. False when waiting itself fails for good.
  bool Turn() {
    std::vector<pollfd> fds;
    const bool accepting = !acceptResting_;
    fds.push_back({accepting ? listener_ : -1, POLLIN, 0});
    fds.push_back({inotify_, POLLIN, 0});
    // Drained while no tunnel holds the lease (our own slave keeps the master from hanging up).
    std::vector<int> drained;  // pair numbers: a registry change in this turn may drop pairs
    for (auto& [number, pair] : pairs_) {
      if (pair.lease >= 0 || pair.broken) continue;
      fds.push_back({pair.master, POLLIN, 0});
      drained.push_back(number);
    }
    const size_t clientsAt = fds.size();
    for (int client : clients_)
      fds.push_back({client, static_cast<short>(POLLIN | (Telling(client) ? POLLOUT : 0)), 0});

    const bool relooking =
        std::any_of(pairs_.begin(), pairs_.end(), [](const auto& entry) { return entry.second.relooks > 0; });
    const timespec rest{0, (relooking ? kRelookMs : kAcceptRestMs) * 1'000'000L};
    // Stop signals are let in only while waiting here, so one that comes between turns ends this wait.
    const int rc = ::ppoll(fds.data(), fds.size(), accepting && !relooking ? nullptr : &rest, waitMask_);
    if (rc < 0) return errno == EINTR || errno == EAGAIN;
    acceptResting_ = false;
    if (fds[1].revents & POLLIN) OnInotify();
    for (auto& [number, pair] : pairs_)
      if (pair.relooks > 0 && (pair.sawOpen || pair.sawClose)) Settle(pair);
    for (size_t i = 0; i < drained.size(); ++i) {
      const auto pair = pairs_.find(drained[i]);
      if (fds[2 + i].revents && pair != pairs_.end() && pair->second.lease < 0) Drain(pair->second);
    }
    // A client may have been let go meanwhile (its pair dropped, its lease ended).
    for (size_t i = clientsAt; i < fds.size(); ++i) {
      if (!fds[i].revents || !clients_.contains(fds[i].fd)) continue;
      if (fds[i].revents & POLLOUT) TellPending(fds[i].fd);
      if (fds[i].revents & ~POLLOUT) OnClient(fds[i].fd);
    }
    if (fds[0].revents & POLLIN) Accept();
    if (std::any_of(pairs_.begin(), pairs_.end(), [](const auto& entry) { return entry.second.flushWanted; }))
      OnInotify();
    return true;
  }

  void Accept() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client < 0) {
        // Out of descriptors: the waiting connection stays readable, so rest instead of spinning on it.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) acceptResting_ = true;
        return;
      }
      ucred peer{};
      socklen_t size = sizeof peer;
      // Only the user's own programs may lease the user's pairs.
      if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid() ||
          clients_.size() >= kMaxClients) {
        ::close(client);
        continue;
      }
      clients_.insert(client);
    }
  }

  Pair* LeasedBy(int client) {
    for (auto& [number, pair] : pairs_)
      if (pair.lease == client) return &pair;
    return nullptr;
  }

  bool Telling(int client) {
    const Pair* pair = LeasedBy(client);
    return pair && pair->tellPending;
  }

  void OnClient(int client) {
    std::string& request = requests_[client];
    char buffer[kMaxRequest];
    const ssize_t n = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (Pair* leased = LeasedBy(client)) {
      if (n <= 0) return EndLease(*leased);
      request.append(buffer, static_cast<size_t>(n));
      // A holder asks only to empty what waits for a program that has let go.
      for (size_t end; (end = request.find('\n')) != std::string::npos; request.erase(0, end + 1))
        if (std::string_view(request).substr(0, end) == "flush") FlushIfLetGo(*leased);
      if (request.size() > kMaxRequest) request.clear();
      return;
    }
    if (n <= 0) return Disconnect(client);
    request.append(buffer, static_cast<size_t>(n));
    const size_t end = request.find('\n');
    if (end == std::string::npos) {
      if (request.size() > kMaxRequest) Disconnect(client);
      return;
    }
    const std::string line = request.substr(0, end);
    requests_.erase(client);
    Serve(client, line);
  }

  void Serve(int client, std::string_view line) {
    constexpr std::string_view kLease = "lease ";
    const std::optional<uint64_t> number =
        line.starts_with(kLease) ? ParseDigits(line.substr(kLease.size()), 9) : std::nullopt;
    if (!number) {
      Send(client, "error\n");
      return Disconnect(client);
    }
    const auto found = pairs_.find(static_cast<int>(*number));
    if (found == pairs_.end()) {
      Send(client, "absent\n");
      return Disconnect(client);
    }
    Pair& pair = found->second;
    // A holder that has just let go may not have been seen yet: look before answering "busy".
    if (pair.lease >= 0) {
      char byte;
      if (::recv(pair.lease, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0) EndLease(pair);
    }
    if (pair.lease >= 0) {
      Send(client, "busy\n");
      return Disconnect(client);
    }
    pair.lease = client;
    pair.tellPending = false;
    if (!Send(client, "ok " + pair.slavePath + " " + StateLine(pair), pair.master)) Disconnect(client);
  }

  static std::string StateLine(const Pair& pair) {
    return (pair.held ? "open " : "closed ") + std::to_string(pair.changes) + "\n";
  }

  // The lease holder learns every open and close of the A side, in order; a full socket gets the
  // latest state (with the count of changes) once it can take it.
  void Tell(Pair& pair) {
    if (pair.lease < 0) return;
    pair.tellPending = !Send(pair.lease, StateLine(pair));
  }

  void TellPending(int client) {
    if (Pair* pair = LeasedBy(client); pair && pair->tellPending) Tell(*pair);
  }

  void EndLease(Pair& pair) {
    Disconnect(pair.lease);
    pair.lease = -1;
    pair.tellPending = false;
  }

  void Disconnect(int client) {
    requests_.erase(client);
    clients_.erase(client);
    for (auto& [number, pair] : pairs_)
      if (pair.lease == client) pair.lease = -1;
    ::close(client);
  }

  // Reads and drops what the program wrote while no tunnel holds the pair, a bounded amount per turn.
  void Drain(Pair& pair) {
    char buffer[4096];
    for (size_t total = 0; total < kMaxDrainPerTurn;) {
      const ssize_t n = ::read(pair.master, buffer, sizeof buffer);
      if (n > 0) {
        total += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) pair.broken = true;  // nothing will come any more
      return;
    }
  }

  void OnInotify() {
    alignas(inotify_event) char buffer[4096];
    bool registryChanged = false;
    for (;;) {
      const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->wd == registryWatch_) {
          const std::string_view name = event->len > 0 ? std::string_view(event->name) : std::string_view();
          if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) ||
              ((event->mask & IN_DELETE) && name == PairKeeperSocketPath({}).filename().string())) {
            registryGone_ = true;  // the registry is gone: so are its pairs
          } else if (!(event->mask & IN_DELETE) && name == "pairs.list") {
            registryChanged = true;
          }
          continue;
        }
        for (auto& [number, pair] : pairs_)
          if (pair.watch == event->wd) OnSlaveEvent(pair, event->mask);
      }
    }
    for (auto& [number, pair] : pairs_) {
      if (pair.sawOpen || pair.sawClose) Settle(pair);
      // What the last look found is still so: any open since would have come among these events.
      if (pair.flushWanted && !pair.held) ::tcflush(pair.slave, TCIFLUSH);
      pair.flushWanted = false;
    }
    if (registryGone_) {
      for (auto& [number, pair] : pairs_) Drop(pair);
      pairs_.clear();
      return;
    }
    if (registryChanged) Rescan();
    if (registryGone_) {
      for (auto& [number, pair] : pairs_) Drop(pair);
      pairs_.clear();
    }
  }

  // Programs' opens and closes of the A side (ours never show up: our slave was opened before the watch).
  // They only say when to look: the kernel merges an event with the one queued before it when both are
  // alike, so two opens in a row may come as one, and counting them would go wrong.
  void OnSlaveEvent(Pair& pair, uint32_t mask) {
    if (mask & IN_OPEN) pair.sawOpen = true;
    if (mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) pair.sawClose = true;
  }

  // Who holds the A side now, and how many opens and closes led there, told to the lease holder in one
  // line: a close and an open told apart could let the holder drop what it writes in between.
  // A port is exclusive only when its program asks for it (TIOCEXCL), as a serial device on Linux is.
  void Settle(Pair& pair) {
    const bool was = pair.held;
    const bool now = HeldByPrograms(pair);
    if (!now && pair.sawOpen && pair.relooks < kRelooks) {
      ++pair.relooks;  // the next turn looks again, within kRelookMs
      return;
    }
    pair.relooks = 0;
    uint64_t changes = 0;
    if (was != now)
      changes = 1;
    else if ((!now && pair.sawOpen) || (now && pair.sawOpen && pair.sawClose))
      changes = 2;  // opened and closed again between two looks, or closed and at once opened again
    if (changes > 0) {
      pair.held = now;
      pair.changes += changes;
      Tell(pair);
    }
    // Whoever let go last: what they set on the terminal and what they left unread go now.
    if (!now && (was || pair.sawOpen)) ClearAfterPrograms(pair);
    pair.sawOpen = pair.sawClose = false;
  }

  // Whether any process but us holds the slave open: their descriptors, looked up in /proc (those of the
  // user's processes; root's stay out of sight).
  bool HeldByPrograms(const Pair& pair) const {
    DIR* processes = ::opendir("/proc");
    if (!processes) return pair.held;
    const pid_t self = ::getpid();
    bool found = false;
    char target[64];
    while (!found) {
      const dirent* process = ::readdir(processes);
      if (!process) break;
      const std::optional<uint64_t> pid = ParseDigits(process->d_name, 10);
      if (!pid || static_cast<pid_t>(*pid) == self) continue;
      const std::string fdDir = std::string("/proc/") + process->d_name + "/fd";
      DIR* fds = ::opendir(fdDir.c_str());
      if (!fds) continue;  // gone, or another user's
      while (const dirent* fd = ::readdir(fds)) {
        const ssize_t n = ::readlinkat(::dirfd(fds), fd->d_name, target, sizeof target);
        if (n > 0 && static_cast<size_t>(n) == pair.slavePath.size() &&
            pair.slavePath.compare(0, std::string::npos, target, static_cast<size_t>(n)) == 0) {
          found = true;
          break;
        }
      }
      ::closedir(fds);
    }
    ::closedir(processes);
    return found;
  }

  // The terminal outlives its programs' closes (we hold it), so what the last one left is undone here:
  // its exclusivity would keep every later open out, and its unread input would go to the next program.
  void ClearAfterPrograms(Pair& pair) {
    ::ioctl(pair.slave, TIOCNXCL);
    ::tcflush(pair.slave, TCIFLUSH);
  }

  // The holder saw the program let go: what it wrote meanwhile is for nobody, unless a program has come
  // since (the events not read yet are looked at first, at the end of the turn).
  void FlushIfLetGo(Pair& pair) { pair.flushWanted = true; }

  void Rescan() {
    std::error_code error;
    if (!fs::is_directory(dir_, error)) {
      registryGone_ = true;  // being removed: nothing is created in it again
      return;
    }
    std::vector<PosixPairRecord> records;
    try {
      records = ListPairs();
    } catch (const std::exception&) {
      return;  // unreadable for now: keep what we have until the next change
    }
    std::set<int> present;
    for (const PosixPairRecord& record : records) {
      present.insert(record.pairNumber);
      if (pairs_.contains(record.pairNumber)) continue;
      Pair pair;
      pair.number = record.pairNumber;
      pair.link = record.aSidePath;
      if (Create(pair)) pairs_.emplace(pair.number, std::move(pair));
    }
    for (auto it = pairs_.begin(); it != pairs_.end();) {
      if (present.contains(it->first)) {
        ++it;
        continue;
      }
      Drop(it->second);
      it = pairs_.erase(it);
    }
  }

  bool Create(Pair& pair) {
    pair.master = ::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (pair.master < 0) return false;
    char slave[128];
    if (::grantpt(pair.master) != 0 || ::unlockpt(pair.master) != 0 ||
        ::ptsname_r(pair.master, slave, sizeof slave) != 0)
      return Fail(pair);
    pair.slavePath = slave;
    // 9600 8N1, no flow control, raw: what a serial line is. EXTPROC keeps input raw whatever the
    // program sets and makes every change of its settings show up as a packet on the master.
    termios t{};
    if (::tcgetattr(pair.master, &t) != 0) return Fail(pair);
    ::cfmakeraw(&t);
    t.c_cflag &= ~(CSTOPB | CRTSCTS);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_lflag |= EXTPROC;
    ::cfsetispeed(&t, B9600);
    ::cfsetospeed(&t, B9600);
    int packetMode = 1;
    if (::tcsetattr(pair.master, TCSANOW, &t) != 0 || ::ioctl(pair.master, TIOCPKT, &packetMode) != 0)
      return Fail(pair);
    pair.slave = ::open(slave, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (pair.slave < 0) return Fail(pair);
    pair.watch = ::inotify_add_watch(inotify_, slave, IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE);
    if (pair.watch < 0) return Fail(pair);

    // The A side: a link to the slave, replacing one left behind, in one step.
    std::error_code error;
    fs::create_directories(pair.link.parent_path(), error);
    ::chmod(pair.link.parent_path().c_str(), 0700);
    const std::string temp = pair.link.string() + ".new";
    ::unlink(temp.c_str());
    if (::symlink(slave, temp.c_str()) != 0) return Fail(pair);
    if (::rename(temp.c_str(), pair.link.c_str()) != 0) {
      ::unlink(temp.c_str());
      return Fail(pair);
    }
    return true;
  }

  bool Fail(Pair& pair) {
    if (pair.watch >= 0) ::inotify_rm_watch(inotify_, pair.watch);
    pair.watch = -1;
    CloseFd(pair.slave);
    CloseFd(pair.master);
    return false;
  }

  void Drop(Pair& pair) {
    // Only a link that still points at our slave is ours to remove.
    char target[256];
    const ssize_t n = ::readlink(pair.link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == pair.slavePath) ::unlink(pair.link.c_str());
    if (pair.watch >= 0 && inotify_ >= 0) ::inotify_rm_watch(inotify_, pair.watch);
    CloseFd(pair.slave);
    if (pair.lease >= 0) Disconnect(pair.lease);
    CloseFd(pair.master);  // a tunnel that holds the lease keeps its own descriptor until it lets go
  }

  fs::path dir_;
  int lock_ = -1;
  int listener_ = -1;
  int inotify_ = -1;
  int registryWatch_ = -1;
  bool registryGone_ = false;
  bool acceptResting_ = false;
  const sigset_t* waitMask_ = nullptr;
  std::map<int, Pair> pairs_;
  std::set<int> clients_;
  std::map<int, std::string> requests_;
};

}  // namespace

fs::path PairKeeperSocketPath(const fs::path& registryDir) { return registryDir / "keeper.sock"; }
fs::path PairKeeperLockPath(const fs::path& registryDir) { return registryDir / "keeper.lock"; }

int RunPairKeeper(const fs::path& registryDir, void (*ready)(void*), void* context) {
  struct sigaction action {};
  action.sa_handler = OnStop;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  // Stop signals wait until the keeper waits (ppoll lets them in), so none falls between a look at the
  // flag and the wait.
  sigset_t stops, waitMask;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  ::sigprocmask(SIG_BLOCK, &stops, &waitMask);
  sigdelset(&waitMask, SIGTERM);
  sigdelset(&waitMask, SIGINT);
  return Keeper(registryDir).Run(ready, context, &waitMask);
}

}  // namespace orv
