#include "platform/posix/pair_emulation/pair_keeper.h"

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

volatile sig_atomic_t stopRequested = 0;
extern "C" void OnStop(int) { stopRequested = 1; }

void CloseFd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool HungUp(int master) {
  pollfd p{master, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP);
}

void Reply(int connection, std::string_view text, int passFd = -1) {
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
  while (::sendmsg(connection, &message, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {
  }
}

struct Pair {
  int number = -1;
  fs::path link;
  std::string slavePath;
  int master = -1;
  int watch = -1;      // inotify watch on the slave
  int lease = -1;      // the connection that holds the lease
  int exclusive = -1;  // our slave descriptor while a program holds the A side (it carries TIOCEXCL)
  bool slaveHeld = false;
};

class Keeper {
 public:
  explicit Keeper(fs::path dir) : dir_(std::move(dir)) {}

  int Run(void (*ready)(void*), void* context) {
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
    while (!stopRequested && !pairs_.empty()) Turn();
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

  void Turn() {
    std::vector<pollfd> fds;
    fds.push_back({listener_, POLLIN, 0});
    fds.push_back({inotify_, POLLIN, 0});
    // Drained while no tunnel holds the lease and a program holds the A side. (While a program holds
    // it we hold its slave too, so no hang-up comes then: the master is polled for input only.)
    std::vector<int> drained;  // pair numbers: a registry change in this turn may drop pairs
    for (auto& [number, pair] : pairs_) {
      if (pair.lease >= 0 || (!pair.slaveHeld && pair.exclusive < 0)) continue;
      fds.push_back({pair.master, POLLIN, 0});
      drained.push_back(number);
    }
    const size_t clientsAt = fds.size();
    for (int client : clients_) fds.push_back({client, POLLIN, 0});

    if (::poll(fds.data(), fds.size(), -1) < 0) return;  // EINTR: the loop looks at the stop flag
    if (fds[1].revents & POLLIN) OnInotify();
    for (size_t i = 0; i < drained.size(); ++i) {
      const auto pair = pairs_.find(drained[i]);
      if (fds[2 + i].revents && pair != pairs_.end()) Drain(pair->second);
    }
    // A client may have been let go meanwhile (its pair dropped, its lease ended).
    for (size_t i = clientsAt; i < fds.size(); ++i)
      if (fds[i].revents && clients_.contains(fds[i].fd)) OnClient(fds[i].fd);
    if (fds[0].revents & POLLIN) Accept();
  }

  void Accept() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client < 0) return;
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

  void OnClient(int client) {
    Pair* leased = nullptr;
    for (auto& [number, pair] : pairs_)
      if (pair.lease == client) leased = &pair;
    if (leased) {
      char byte;
      // A holder sends nothing more: its connection only tells when it lets go.
      const ssize_t n = ::recv(client, &byte, 1, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) EndLease(*leased);
      return;
    }
    std::string& request = requests_[client];
    char buffer[kMaxRequest];
    const ssize_t n = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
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
      Reply(client, "error\n");
      return Disconnect(client);
    }
    const auto found = pairs_.find(static_cast<int>(*number));
    if (found == pairs_.end()) {
      Reply(client, "absent\n");
      return Disconnect(client);
    }
    Pair& pair = found->second;
    // A holder that has just let go may not have been seen yet: look before answering "busy".
    if (pair.lease >= 0) {
      char byte;
      if (::recv(pair.lease, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0) EndLease(pair);
    }
    if (pair.lease >= 0) {
      Reply(client, "busy\n");
      return Disconnect(client);
    }
    pair.lease = client;
    Reply(client, "ok " + pair.slavePath + "\n", pair.master);
  }

  void EndLease(Pair& pair) {
    Disconnect(pair.lease);
    pair.lease = -1;
    pair.slaveHeld = !HungUp(pair.master) || pair.exclusive >= 0;
  }

  void Disconnect(int client) {
    requests_.erase(client);
    clients_.erase(client);
    for (auto& [number, pair] : pairs_)
      if (pair.lease == client) pair.lease = -1;
    ::close(client);
  }

  // Reads and drops what the program wrote while no tunnel holds the pair.
  void Drain(Pair& pair) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(pair.master, buffer, sizeof buffer);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    if (pair.exclusive < 0 && HungUp(pair.master)) pair.slaveHeld = false;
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

  // Keeps a second open of an A side out while a program holds it (TIOCEXCL lives on the slave and
  // outlasts its closes, so it is set when the program opens and cleared when it closes).
  void OnSlaveEvent(Pair& pair, uint32_t mask) {
    if (mask & IN_OPEN) {
      if (pair.exclusive >= 0) return;  // ours, or a second opener that got in before the flag
      if (HungUp(pair.master)) return;  // opened and closed again already
      pair.slaveHeld = true;
      pair.exclusive = ::open(pair.slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      if (pair.exclusive >= 0) ::ioctl(pair.exclusive, TIOCEXCL);
      return;
    }
    if ((mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) && pair.exclusive >= 0) {
      // The program let go (ours is still open): free the A side for the next program, which starts
      // with nothing left over for it, as a serial port does at open. What the program wrote stays
      // for the tunnel.
      ::tcflush(pair.exclusive, TCIFLUSH);
      ::ioctl(pair.exclusive, TIOCNXCL);
      CloseFd(pair.exclusive);
      pair.slaveHeld = !HungUp(pair.master);
    }
  }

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
    // Opened once, so that from now on the master reports a hang-up whenever nobody holds the slave.
    const int primer = ::open(slave, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (primer < 0) return Fail(pair);
    ::close(primer);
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
    CloseFd(pair.master);
    return false;
  }

  void Drop(Pair& pair) {
    // Only a link that still points at our slave is ours to remove.
    char target[256];
    const ssize_t n = ::readlink(pair.link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == pair.slavePath) ::unlink(pair.link.c_str());
    if (pair.watch >= 0 && inotify_ >= 0) ::inotify_rm_watch(inotify_, pair.watch);
    if (pair.exclusive >= 0) ::ioctl(pair.exclusive, TIOCNXCL);
    CloseFd(pair.exclusive);
    if (pair.lease >= 0) Disconnect(pair.lease);
    CloseFd(pair.master);  // a tunnel that holds the lease keeps its own descriptor until it lets go
  }

  fs::path dir_;
  int lock_ = -1;
  int listener_ = -1;
  int inotify_ = -1;
  int registryWatch_ = -1;
  bool registryGone_ = false;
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
  return Keeper(registryDir).Run(ready, context);
}

}  // namespace orv
