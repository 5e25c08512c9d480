#include "platform/posix/pair_emulation/pty_pair_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/system_error.h"
#include "platform/posix/pair_emulation/pair_registry.h"
#include "serial/c0c_requests.h"

namespace orv {
namespace {

[[noreturn]] void ThrowSystem(int error) { throw SerialPortError(SystemErrorText(static_cast<uint32_t>(error))); }

// Bytes read from the master per wake-up before they are handed on, so one chunk stays bounded.
constexpr size_t kMaxChunk = 64 * 1024;
// The line status the current-state reply reports: transmitter idle, no errors.
constexpr uint8_t kIdleLsr = 0x60;
constexpr uint8_t kMstOpen = c0c::kMstCts | c0c::kMstDsr | c0c::kMstRi | c0c::kMstDcd;

void CloseFd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::unique_ptr<SerialPort> PlatformSerialPort() { return std::make_unique<PtyPairPort>(); }

PtyPairPort::~PtyPairPort() { Close(); }

void PtyPairPort::OpenDevice(const std::string& name) {
  if (keeperLost_) Close();  // its watcher has ended: open the pair anew
  if (connected_) throw SerialPortError("the port is already open");
  const auto number = PairNumberOfBSideName(name);
  if (!number) ThrowSystem(ENOENT);
  try {
    // The B side is exclusive: the keeper leases it to one holder at a time, across processes.
    lease_ = LeasePairMaster(*number);
  } catch (const std::system_error& error) {
    const int code = error.code().value();
    if (code == ENOENT || code == EBUSY) ThrowSystem(code);
    throw SerialPortError(error.what());
  }
  master_ = lease_.Master();
  slavePath_ = lease_.SlavePath();

  try {
    stopEvent_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stopEvent_ < 0) ThrowSystem(errno);
    {
      std::lock_guard lock(cancelMutex_);
      cancelEvent_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      if (cancelEvent_ < 0) ThrowSystem(errno);
    }
    std::lock_guard lock(mutex_);
    escapeChar_ = 0;
    options_ = 0;
    // The program may have held the A side all along: the current-state reply says so.
    const ASideState state = lease_.InitialState();
    aSideOpen_ = state.open;
    changesSeen_ = state.changes;
    keeperText_.clear();
    {
      std::lock_guard writeLock(writeMutex_);
      writable_ = state.open;
    }
    input_.clear();
    pty::ReadLineSettings(master_, reported_);
  } catch (...) {
    ReleaseDevice();
    throw;
  }
  keeperLost_ = false;
  connected_ = true;
}

void PtyPairPort::StartWatcher(SerialPortEvents& events) {
  if (!connected_) throw SerialPortError("the port is not open");
  stopping_ = false;
  watcher_ = std::thread([this, &events] { WatchLoop(&events); });
}

void PtyPairPort::Close() noexcept {
  if (watcher_.joinable()) {
    stopping_ = true;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t rc = ::write(stopEvent_, &one, sizeof one);
    if (watcher_.get_id() == std::this_thread::get_id())
      watcher_.detach();  // closed from a handler: the loop sees the stop request when the handler returns
    else
      watcher_.join();
  }
  ReleaseDevice();
}

void PtyPairPort::ReleaseDevice() noexcept {
  connected_ = false;
  CloseFd(stopEvent_);
  {
    std::lock_guard lock(cancelMutex_);
    CloseFd(cancelEvent_);
  }
  master_ = -1;
  lease_.Release();  // the master first, then the lease: the keeper drains the pair again
}

void PtyPairPort::AppendData(std::string& chunk, const char* data, size_t n) const {
  if (!escapeChar_) {
    chunk.append(data, n);
    return;
  }
  const char escape = static_cast<char>(escapeChar_);
  for (size_t i = 0; i < n;) {
    const char* hit = static_cast<const char*>(std::memchr(data + i, escape, n - i));
    const size_t end = hit ? static_cast<size_t>(hit - data) : n;
    chunk.append(data + i, end - i);
    i = end;
    if (i < n) {
      chunk.push_back(escape);
      chunk.push_back(static_cast<char>(c0c::SERIAL_LSRMST_ESCAPE));
      ++i;
    }
  }
}

void PtyPairPort::AppendModemStatus(std::string& chunk, bool open, bool withDeltas) {
  if (!escapeChar_ || !(options_ & c0c::kInsertMst)) return;
  uint8_t mst = open ? kMstOpen : 0;
  // Delta bits: CTS, DSR and DCD changed; on closing, RI's trailing edge.
  if (withDeltas) mst |= open ? 0x0B : 0x0F;
  chunk.push_back(static_cast<char>(escapeChar_));
  chunk.push_back(static_cast<char>(c0c::SERIAL_LSRMST_MST));
  chunk.push_back(static_cast<char>(mst));
}

void PtyPairPort::AppendSettingsIfChanged(std::string& chunk, bool force) {
  pty::LineSettings now{};
  if (!pty::ReadLineSettings(master_, now)) return;
  const bool speedChanged = force || now.speed != reported_.speed;
  const bool lineChanged = force || now.twoStopBits != reported_.twoStopBits;
  reported_ = now;
  if (!escapeChar_) return;
  if (speedChanged && (options_ & c0c::kInsertRbr)) {
    uint8_t speed[4];
    c0c::PutLe32(speed, now.speed);
    chunk.push_back(static_cast<char>(escapeChar_));
    chunk.push_back(static_cast<char>(c0c::C0CE_INSERT_RBR));
    chunk.append(reinterpret_cast<const char*>(speed), 4);
  }
  if (lineChanged && (options_ & c0c::kInsertRlc)) {
    chunk.push_back(static_cast<char>(escapeChar_));
    chunk.push_back(static_cast<char>(c0c::C0CE_INSERT_RLC));
    chunk.push_back(8);  // byte size: a pseudo-terminal slave always has 8 data bits
    chunk.push_back(0);  // parity: never any on a pseudo-terminal slave
    chunk.push_back(static_cast<char>(now.twoStopBits ? 2 : 0));
  }
}

// Reads what the program wrote, in packet mode: a packet is a status byte (settings or flow changed)
// or a 0 followed by data. Status packets keep their place in the stream.
void PtyPairPort::ReadMaster(std::string& chunk) {
  char buffer[4096];
  while (chunk.size() < kMaxChunk) {
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // drained (EAGAIN), or EIO once nobody holds the slave
    if (buffer[0] != 0) {
      AppendSettingsIfChanged(chunk, false);
    } else {
      AppendData(chunk, buffer + 1, static_cast<size_t>(n - 1));
    }
  }
}

// Reads what the keeper told since the last look: the A side's opens and closes, one state line each.
// False once the keeper has gone.
bool PtyPairPort::ReadKeeper(std::vector<ASideState>& states) {
  char buffer[256];
  for (;;) {
    const ssize_t n = ::recv(lease_.Connection(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) return false;
    keeperText_.append(buffer, static_cast<size_t>(n));
    if (static_cast<size_t>(n) < sizeof buffer) break;
  }
  for (size_t end; (end = keeperText_.find('\n')) != std::string::npos; keeperText_.erase(0, end + 1))
    if (const auto state = ParseASideState(std::string_view(keeperText_).substr(0, end))) states.push_back(*state);
  if (keeperText_.size() > 256) keeperText_.clear();  // not a line of ours
  return true;
}

// One open or close of the A side, with what the program wrote before it (kept in order with it).
void PtyPairPort::ReportASide(std::string& chunk, bool open) {
  if (!open) ReadMaster(chunk);  // what the program wrote before it closed
  aSideOpen_ = open;
  AppendModemStatus(chunk, open, true);
  if (open) {
    AppendSettingsIfChanged(chunk, false);
    ReadMaster(chunk);
  }
}

// Writes follow the A side as it is after what the keeper told, not each step of it: a close and an
// open told together must not drop what is written meanwhile.
void PtyPairPort::FollowASide() {
  {
    std::lock_guard writeLock(writeMutex_);
    if (writable_ == aSideOpen_) return;
    writable_ = aSideOpen_;
  }
  if (aSideOpen_) return;
  // From here no write of ours reaches the slave; what did since the program let go is for nobody.
  [[maybe_unused]] const ssize_t sent = ::send(lease_.Connection(), "flush\n", 6, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void PtyPairPort::WatchLoop(SerialPortEvents* events) {
  std::vector<ASideState> states;
  while (!stopping_) {
    bool held;
    {
      std::lock_guard lock(mutex_);
      held = aSideOpen_;
    }
    // The master is read only while a program holds the A side; the keeper tells when that changes.
    pollfd fds[3] = {{stopEvent_, POLLIN, 0}, {lease_.Connection(), POLLIN, 0}, {held ? master_ : -1, POLLIN, 0}};
    const int rc = ::poll(fds, 3, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || (fds[0].revents & POLLIN)) return;

    states.clear();
    const bool keeperThere = !fds[1].revents || ReadKeeper(states);
    std::string& chunk = chunk_;
    chunk.clear();
    bool arrived;
    {
      std::lock_guard lock(mutex_);
      for (const ASideState& state : states) {
        if (state.changes == changesSeen_) continue;
        // The same state again after some changes: it was left and taken again between two tellings.
        if (state.open == aSideOpen_) ReportASide(chunk, !aSideOpen_);
        ReportASide(chunk, state.open);
        changesSeen_ = state.changes;
      }
      if (!keeperThere && aSideOpen_) ReportASide(chunk, false);
      FollowASide();
      if (aSideOpen_) ReadMaster(chunk);
      arrived = !chunk.empty();
      // Traded rather than copied when the queue is empty (as it is after every notification), so the
      // two buffers keep their room between wake-ups.
      if (input_.empty())
        input_.swap(chunk);
      else
        input_ += chunk;
    }
    if (arrived) {
      try {
        events->RxNotify(InputCount());
      } catch (...) {
        // The chunk is lost; the watcher goes on.
      }
      std::lock_guard lock(mutex_);
      input_.clear();
    }
    if (!keeperThere) {
      // The keeper took its pseudo-terminals with it: the port is opened anew (a new keeper starts).
      keeperLost_ = true;
      return;
    }
  }
}

int32_t PtyPairPort::Read(void* buffer, int32_t count) {
  if (count <= 0) return 0;
  std::lock_guard lock(mutex_);
  const size_t n = std::min(input_.size(), static_cast<size_t>(count));
  std::memcpy(buffer, input_.data(), n);
  input_.erase(0, n);
  return static_cast<int32_t>(n);
}

int32_t PtyPairPort::InputCount() {
  std::lock_guard lock(mutex_);
  return static_cast<int32_t>(std::min<size_t>(input_.size(), INT32_MAX));
}

void PtyPairPort::ClearBuffer(bool input, bool output) {
  if (!connected_) return;
  if (input) {
    std::lock_guard lock(mutex_);
    input_.clear();
    ::tcflush(master_, TCIFLUSH);
  }
  if (output) ::tcflush(master_, TCOFLUSH);
}

int32_t PtyPairPort::Write(const void* buffer, int32_t count) {
  if (!connected_) ThrowSystem(EBADF);
  if (count <= 0) return 0;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(100 * int64_t{count} + 1000);
  const char* data = static_cast<const char*>(buffer);
  int32_t done = 0;
  while (done < count) {
    ssize_t n;
    {
      // Like a null-modem line that nobody listens to: while the A side is closed the bytes are lost
      // rather than kept for whichever program opens it next.
      std::lock_guard writeLock(writeMutex_);
      if (!writable_) return count;
      n = ::write(master_, data + done, static_cast<size_t>(count - done));
    }
    if (n > 0) {
      done += static_cast<int32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ThrowSystem(errno);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    // The cancel event stays readable, so a cancelled port's later writes do not wait either. A program
    // that closes while we wait frees the room (the keeper empties its input), and then we stop.
    pollfd fds[2] = {{master_, POLLOUT, 0}, {cancelEvent_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(std::min<int64_t>(left, 60000))) < 0) {
      if (errno == EINTR) continue;
      ThrowSystem(errno);
    }
    if (fds[1].revents & POLLIN) break;
  }
  return done;
}

void PtyPairPort::CancelWrites() noexcept {
  std::lock_guard lock(cancelMutex_);
  if (cancelEvent_ < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t rc = ::write(cancelEvent_, &one, sizeof one);
}

bool PtyPairPort::DeviceControl(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                                uint32_t& returned) {
  returned = 0;
  if (!connected_ || code != c0c::IOCTL_SERIAL_LSRMST_INSERT) return false;
  const auto request = c0c::DecodeRequest(static_cast<const uint8_t*>(in), inSize);
  if (!request) return false;
  auto* reply = static_cast<uint8_t*>(out);

  if (request->first == 0 && request->options == c0c::kQueryCaps) {
    if (!reply || outSize < c0c::kCapsReplySize) return false;
    std::copy(c0c::kSignature.begin(), c0c::kSignature.end(), reply);
    c0c::PutLe32(reply + 4, kCapabilities);
    returned = c0c::kCapsReplySize;
    return true;
  }
  if (request->options & ~kCapabilities) return false;
  const uint32_t stateSize = request->first ? c0c::CurrentStateSize(request->options) : 0;
  if (stateSize > 0 && (!reply || outSize < stateSize)) return false;

  std::lock_guard lock(mutex_);
  escapeChar_ = request->first;  // 0 switches insertion off
  options_ = request->options;
  if (stateSize == 0) return true;
  std::string state;
  if (options_ & c0c::kInsertLsr) {
    state.push_back(static_cast<char>(escapeChar_));
    state.push_back(static_cast<char>(c0c::SERIAL_LSRMST_LSR_NODATA));
    state.push_back(static_cast<char>(kIdleLsr));
  }
  // The watcher has not started yet, or holds the lock: what it last reported stays consistent.
  AppendModemStatus(state, aSideOpen_, false);
  AppendSettingsIfChanged(state, true);
  std::memcpy(reply, state.data(), state.size());
  returned = static_cast<uint32_t>(state.size());
  return true;
}

}  // namespace orv
