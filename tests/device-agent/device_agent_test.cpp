// The agent on its own event loop thread, between a fake relay device listener on loopback and a real
// pseudo-terminal, with its timings scaled down.
#include "device-agent/device_agent.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "pseudo_terminal.h"
#include "relay/device_link.h"
#include "support/test_support.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using test::PseudoTerminal;
using test::WaitUntil;

constexpr char kIdentity[] = "TEST-AGENT-7";

// Byte `i` of a long stream that no shift of itself matches, so a lost or doubled byte shows.
char PatternByte(uint64_t i) { return static_cast<char>((i * 2654435761u) >> 13); }

std::string Pattern(uint64_t from, size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = PatternByte(from + i);
  return bytes;
}

// The relay's device listener, played by the test: one connection at a time, plain blocking calls with
// deadlines.
class FakeRelay {
 public:
  // `receiveBuffer` > 0 keeps the connection's window small, so a relay that does not read shows soon.
  explicit FakeRelay(uint16_t port = 0, int receiveBuffer = 0) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (receiveBuffer > 0) ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 4) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~FakeRelay() {
    CloseConnection();
    ::close(listener_);
  }

  uint16_t Port() const { return port_; }

  // The agent's next connection and its first line, line end included; "" when none came in time.
  std::string Accept(std::chrono::milliseconds timeout = 20s) {
    CloseConnection();
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return "";
    connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (connection_ < 0) return "";
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (in_.find('\n') == std::string::npos)
      if (!Fill(in_.size() + 1, deadline)) return "";
    const std::string line = in_.substr(0, in_.find('\n') + 1);
    in_.erase(0, line.size());
    return line;
  }

  struct Frame {
    DeviceFrameKind kind;
    std::string payload;
  };

  // The next whole frame; nullopt at the connection's end, after a bad frame or after `timeout`.
  std::optional<Frame> ReadFrame(std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      DeviceFrame frame;
      size_t length = 0;
      const FrameScan scan = ScanDeviceFrame(in_, frame, length);
      if (scan == FrameScan::Invalid) return std::nullopt;
      if (scan == FrameScan::Complete) {
        Frame whole{frame.kind, std::string(frame.payload)};
        in_.erase(0, length);
        return whole;
      }
      if (!Fill(in_.size() + 1, deadline)) return std::nullopt;
    }
  }

  // The data the agent sends, keep-alives skipped, until `size` bytes or the deadline.
  std::string ReadData(size_t size, std::chrono::milliseconds timeout = 60s) {
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (data.size() < size) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const std::optional<Frame> frame = ReadFrame(std::max(left, 0ms));
      if (!frame) break;
      if (frame->kind == DeviceFrameKind::Data) data += frame->payload;
    }
    return data;
  }

  // True once the agent closed the connection, whatever it sent before.
  bool WaitClosed(std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Fill(in_.size() + 1, deadline)) in_.clear();
    return ended_;
  }

  void Send(std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      pollfd p{connection_, POLLOUT, 0};
      if (::poll(&p, 1, 60000) <= 0) throw std::runtime_error("the agent does not read");
      const ssize_t n = ::send(connection_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) throw std::runtime_error("send failed");
      if (n > 0) done += static_cast<size_t>(n);
    }
  }
  void SendFrame(DeviceFrameKind kind, std::string_view payload) { Send(EncodeDeviceFrame(kind, payload)); }
  // Data in frames of the given sizes, in turn.
  void SendData(std::string_view bytes, const std::vector<size_t>& sizes) {
    for (size_t at = 0, turn = 0; at < bytes.size(); ++turn) {
      const size_t size = std::min(sizes[turn % sizes.size()], bytes.size() - at);
      SendFrame(DeviceFrameKind::Data, bytes.substr(at, size));
      at += size;
    }
  }

  void CloseConnection() {
    if (connection_ >= 0) ::close(connection_);
    connection_ = -1;
    in_.clear();
    ended_ = false;
  }

 private:
  // Reads until `in_` holds `size` bytes; false at the end, on an error or at the deadline.
  bool Fill(size_t size, std::chrono::steady_clock::time_point deadline) {
    char buffer[16384];
    while (in_.size() < size) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{connection_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::recv(connection_, buffer, sizeof buffer, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        ended_ = true;
        return false;
      }
      if (n > 0) in_.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

  int listener_ = -1;
  int connection_ = -1;
  uint16_t port_ = 0;
  std::string in_;
  bool ended_ = false;
};

// Short waits, so each test takes a moment; the silence rules stay long unless a test wants them.
DeviceAgentTimings Quick() {
  DeviceAgentTimings timings;
  timings.reconnectDelay = 50ms;
  timings.portReopenDelay = 50ms;
  timings.connectTimeLimit = 5s;
  return timings;
}

// The agent on a thread of its own, its log kept for the test.
class AgentRun {
 public:
  AgentRun(const std::string& serialPort, uint16_t relayPort, DeviceAgentTimings timings = Quick()) {
    DeviceAgentOptions options;
    options.serialPort = serialPort;
    options.relayHost = "127.0.0.1";
    options.relayPort = relayPort;
    options.identity = kIdentity;
    options.timings = timings;
    options.log = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      log_.emplace_back(line);
    };
    agent_ = std::make_unique<DeviceAgent>(io_, std::move(options), PlatformLinePort());
    asio::post(io_, [this] { agent_->Start(); });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~AgentRun() {
    asio::post(io_, [this] {
      agent_->Stop();
      io_.stop();
    });
    thread_.join();
  }

  const DeviceAgentCounters& Counters() const { return agent_->Counters(); }

  size_t LogCount(std::string_view part) const {
    std::lock_guard lock(mutex_);
    size_t count = 0;
    for (const std::string& line : log_) count += line.find(part) != std::string::npos;
    return count;
  }
  bool WaitLog(std::string_view part) {
    return WaitUntil([&] { return LogCount(part) > 0; }, 20s);
  }
  std::string Log() const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const std::string& line : log_) all += line + "\n";
    return all;
  }

 private:
  asio::io_context io_;
  std::unique_ptr<DeviceAgent> agent_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> log_;
};

const std::string kHello = std::string(kIdentity) + " orvalis-agent/1\r\n";

std::string SettingsText(const char* fields) { return std::string("PortOpened: True, ") + fields; }

// What the device sees of its line (a pseudo-terminal keeps 8 bits without parity whatever is set, but
// shows the speed, the stop bits and odd parity's flag).
bool LineIs(const PseudoTerminal& pty, speed_t speed, bool twoStopBits, bool odd) {
  termios t{};
  if (::tcgetattr(pty.Master(), &t) != 0) return false;
  return ::cfgetospeed(&t) == speed && ((t.c_cflag & CSTOPB) != 0) == twoStopBits && ((t.c_cflag & PARODD) != 0) == odd;
}

TEST(DeviceAgent, IdentifiesAndCarriesBytesBothWays) {
  PseudoTerminal pty;
  FakeRelay relay;
  AgentRun agent(pty.SlavePath(), relay.Port());
  ASSERT_EQ(relay.Accept(), kHello) << agent.Log();

  // Frames of every size up to the largest, every byte checked at the device.
  const std::string toPort = Pattern(0, 300000);
  std::thread sender([&] { relay.SendData(toPort, {1, 100, kMaxDeviceFramePayload, 4096, 7}); });
  const std::string atDevice = pty.Read(toPort.size());
  sender.join();
  EXPECT_TRUE(atDevice == toPort) << "the device got " << atDevice.size() << " of " << toPort.size() << " bytes";

  const std::string fromPort = Pattern(7, 300000);
  std::thread writer([&] { pty.Write(fromPort); });
  const std::string atRelay = relay.ReadData(fromPort.size());
  writer.join();
  EXPECT_TRUE(atRelay == fromPort) << "the relay got " << atRelay.size() << " of " << fromPort.size() << " bytes";

  EXPECT_EQ(agent.Counters().connections, 1u);
  EXPECT_EQ(agent.Counters().droppedForPort, 0u);
  EXPECT_EQ(agent.Counters().droppedForRelay, 0u);
  EXPECT_EQ(agent.LogCount("identified as TEST-AGENT-7"), 1u) << agent.Log();
}

TEST(DeviceAgent, SendsKeepAlivesAndGivesASilentRelayUp) {
  PseudoTerminal pty;
  FakeRelay relay;
  DeviceAgentTimings timings = Quick();
  timings.keepAliveInterval = 50ms;
  timings.relaySilenceLimit = 400ms;
  AgentRun agent(pty.SlavePath(), relay.Port(), timings);
  ASSERT_EQ(relay.Accept(), kHello);

  // The keep-alives fall due before the silence limit does, so some come before the connection ends.
  int keepAlives = 0;
  while (const std::optional<FakeRelay::Frame> frame = relay.ReadFrame()) {
    EXPECT_EQ(frame->kind, DeviceFrameKind::KeepAlive);
    EXPECT_EQ(frame->payload, "");
    ++keepAlives;
  }
  EXPECT_GE(keepAlives, 2);
  EXPECT_TRUE(agent.WaitLog("relay connection lost: nothing from the relay for 400 ms")) << agent.Log();
  EXPECT_EQ(relay.Accept(), kHello) << "it comes back";
}

TEST(DeviceAgent, TriesARelayThatIsNotThereUntilItIs) {
  uint16_t port = 0;
  {
    FakeRelay reserve;  // a port that nobody listens on, for now
    port = reserve.Port();
  }
  PseudoTerminal pty;
  AgentRun agent(pty.SlavePath(), port);
  ASSERT_TRUE(WaitUntil([&] { return agent.Counters().connectAttempts >= 4; }, 20s));
  EXPECT_EQ(agent.LogCount("cannot connect to relay 127.0.0.1:" + std::to_string(port)), 1u)
      << "said once, not at every try:\n"
      << agent.Log();

  FakeRelay relay(port);
  EXPECT_EQ(relay.Accept(), kHello);
  EXPECT_TRUE(agent.WaitLog("connected to relay"));
}

TEST(DeviceAgent, AFrameItDoesNotKnowEndsTheConnection) {
  PseudoTerminal pty;
  FakeRelay relay;
  AgentRun agent(pty.SlavePath(), relay.Port());
  ASSERT_EQ(relay.Accept(), kHello);
  relay.Send(std::string("\x09\x00\x00", 3));
  EXPECT_TRUE(relay.WaitClosed());
  EXPECT_TRUE(agent.WaitLog("the relay sent a frame this agent does not know")) << agent.Log();
  EXPECT_EQ(relay.Accept(), kHello);
}

TEST(DeviceAgent, AppliesTheProgramsSettingsAndIgnoresWhatItCannotRead) {
  PseudoTerminal pty;
  FakeRelay relay;
  AgentRun agent(pty.SlavePath(), relay.Port());
  ASSERT_EQ(relay.Accept(), kHello);
  ASSERT_TRUE(WaitUntil([&] { return LineIs(pty, B9600, false, false); }));

  relay.SendFrame(DeviceFrameKind::Settings, "PortOpened: False, Speed=300, DataBits=8, Parity=none, StopBits=1");
  relay.SendFrame(DeviceFrameKind::Settings, "Speed=300");
  relay.SendFrame(DeviceFrameKind::Settings, SettingsText("Speed=0, DataBits=8, Parity=none, StopBits=1"));
  relay.SendFrame(DeviceFrameKind::Settings,
                  SettingsText("Speed=57600, DataBits=7, Parity=odd, StopBits=2 Force=true"));
  // Frames are taken in order: once the last is applied, the three before it were seen.
  ASSERT_TRUE(WaitUntil([&] { return agent.Counters().settingsApplied == 1; })) << agent.Log();
  EXPECT_TRUE(LineIs(pty, B57600, true, true));
  EXPECT_EQ(agent.LogCount("the user's program closed its port; the line stays as it is"), 1u) << agent.Log();
  EXPECT_EQ(agent.LogCount("a settings text the agent cannot read (it does not start with"), 1u);
  EXPECT_EQ(agent.LogCount("(Speed must be a number from 1 to 2147483647): \"PortOpened: True, Speed=0"), 1u);
  EXPECT_EQ(agent.LogCount("line settings applied: 57600 7O2"), 1u);
}

TEST(DeviceAgent, SettingsWaitForTheBytesSentBeforeThem) {
  PseudoTerminal pty;
  FakeRelay relay;
  AgentRun agent(pty.SlavePath(), relay.Port());
  ASSERT_EQ(relay.Accept(), kHello);

  const std::string bytes = Pattern(3, 256 * 1024);
  std::thread sender([&] {
    relay.SendData(bytes, {4096});
    relay.SendFrame(DeviceFrameKind::Settings, SettingsText("Speed=19200, DataBits=8, Parity=none, StopBits=2"));
  });
  // Nobody reads the device yet: its queue fills and the settings behind the bytes must wait.
  ASSERT_TRUE(WaitUntil([&] { return agent.Counters().serialQueuePeak >= kAgentQueueHigh; }, 30s)) << agent.Log();
  EXPECT_EQ(agent.Counters().settingsApplied, 0u);
  EXPECT_TRUE(LineIs(pty, B9600, false, false));

  EXPECT_TRUE(pty.Read(bytes.size()) == bytes);
  sender.join();
  EXPECT_TRUE(WaitUntil([&] { return agent.Counters().settingsApplied == 1; })) << agent.Log();
  EXPECT_TRUE(LineIs(pty, B19200, true, false));
}

TEST(DeviceAgent, ASlowPortSlowsTheRelayInsteadOfGrowingMemory) {
  PseudoTerminal pty;
  FakeRelay relay;
  AgentRun agent(pty.SlavePath(), relay.Port());
  ASSERT_EQ(relay.Accept(), kHello);

  const std::string bytes = Pattern(11, 1024 * 1024);
  std::thread sender([&] { relay.SendData(bytes, {4096}); });
  ASSERT_TRUE(WaitUntil([&] { return agent.Counters().serialQueuePeak >= kAgentQueueHigh; }, 30s)) << agent.Log();
  const std::string atDevice = pty.Read(bytes.size(), 60s);
  sender.join();
  EXPECT_TRUE(atDevice == bytes) << "the device got " << atDevice.size() << " of " << bytes.size() << " bytes";
  // At most one read from the relay lands above the mark before reading stops.
  EXPECT_LE(agent.Counters().serialQueuePeak, kAgentQueueHigh + 32 * 1024);
}

TEST(DeviceAgent, ARelayThatDoesNotReadSlowsThePort) {
  PseudoTerminal pty;
  FakeRelay relay(0, 4096);
  AgentRun agent(pty.SlavePath(), relay.Port());
  ASSERT_EQ(relay.Accept(), kHello);

  std::atomic<bool> enough{false};
  uint64_t written = 0;
  std::thread writer([&] {
    while (!enough) written += pty.Write(Pattern(written, 4096), 50ms);
  });
  const bool filled = WaitUntil([&] { return agent.Counters().relayQueuePeak >= kAgentQueueHigh; }, 60s);
  enough = true;
  writer.join();
  ASSERT_TRUE(filled) << agent.Log();
  const std::string atRelay = relay.ReadData(written);
  EXPECT_TRUE(atRelay == Pattern(0, written)) << "the relay got " << atRelay.size() << " of " << written << " bytes";
  // At most one read from the port (one data frame) lands above the mark before reading stops.
  EXPECT_LE(agent.Counters().relayQueuePeak, kAgentQueueHigh + 8 * 1024);
}

class ScratchFolder {
 public:
  ScratchFolder() {
    path_ = std::filesystem::temp_directory_path() / ("orv-agent-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchFolder() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& Path() const { return path_; }

  // Points `link` at `target` in one step, as udev replaces a device's link.
  void PointLink(const std::filesystem::path& link, const std::string& target) const {
    const std::filesystem::path next = path_ / "next-link";
    std::filesystem::remove(next);
    std::filesystem::create_symlink(target, next);
    std::filesystem::rename(next, link);
  }

 private:
  std::filesystem::path path_;
};

TEST(DeviceAgent, OpensAMissingPortWhenItComesAndReopensALostOne) {
  ScratchFolder folder;
  const std::filesystem::path link = folder.Path() / "ttyUSB-test";
  FakeRelay relay;
  AgentRun agent(link.string(), relay.Port());
  ASSERT_EQ(relay.Accept(), kHello) << "the relay is served while the port is missing";
  ASSERT_TRUE(agent.WaitLog("cannot open " + link.string() + ": No such file or directory; trying again every 50 ms"));

  // Bytes for a port that is not open are dropped and counted; settings are kept for it.
  relay.SendData(Pattern(0, 1000), {1000});
  relay.SendFrame(DeviceFrameKind::Settings, SettingsText("Speed=19200, DataBits=8, Parity=odd, StopBits=2"));
  ASSERT_TRUE(WaitUntil([&] { return agent.Counters().droppedForPort == 1000; })) << agent.Log();
  EXPECT_TRUE(agent.WaitLog("line settings 19200 8O2 kept for when the serial port opens"));

  auto first = std::make_unique<PseudoTerminal>();
  folder.PointLink(link, first->SlavePath());
  ASSERT_TRUE(WaitUntil([&] { return agent.Counters().portOpens == 1; })) << agent.Log();
  EXPECT_TRUE(LineIs(*first, B19200, true, true));
  EXPECT_EQ(agent.LogCount("1000 bytes from the relay were dropped while the serial port was not open"), 1u);
  relay.SendFrame(DeviceFrameKind::Settings, SettingsText("Speed=38400, DataBits=8, Parity=none, StopBits=2"));
  ASSERT_TRUE(WaitUntil([&] { return LineIs(*first, B38400, true, false); }));

  // The adapter is pulled out: the port is lost, the relay connection stays.
  first.reset();
  ASSERT_TRUE(agent.WaitLog("serial port lost")) << agent.Log();
  relay.SendData(Pattern(0, 500), {500});
  ASSERT_TRUE(WaitUntil([&] { return agent.Counters().droppedForPort == 1500; })) << agent.Log();

  // It comes back (maybe under another pseudo-terminal): opened again with the program's last settings.
  PseudoTerminal second;
  folder.PointLink(link, second.SlavePath());
  ASSERT_TRUE(WaitUntil([&] { return agent.Counters().portOpens == 2; })) << agent.Log();
  EXPECT_TRUE(LineIs(second, B38400, true, false));
  relay.SendData("after", {5});
  EXPECT_EQ(second.Read(5), "after");
  ASSERT_EQ(second.Write("back"), 4u);
  EXPECT_EQ(relay.ReadData(4), "back");
  EXPECT_EQ(agent.Counters().connections, 1u);
  EXPECT_EQ(agent.LogCount("serial port reopened: " + link.string() + " at 38400 8N2"), 1u) << agent.Log();
}

}  // namespace
}  // namespace orv
