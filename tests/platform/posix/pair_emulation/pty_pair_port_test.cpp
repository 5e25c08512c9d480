#include "platform/posix/pair_emulation/pty_pair_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <string>

#include "core/trafficMonU.h"
#include "platform/posix/pair_emulation/pair_keeper.h"
#include "platform/posix/pair_emulation/pair_registry.h"
#include "posix_data_home.h"
#include "serial/c0c_requests.h"
#include "support/test_support.h"

namespace orv {
namespace {

using test::FromHex;

// The raw stream the port object would read: data with the inserted escapes.
class RawRecorder : public SerialPortEvents {
 public:
  explicit RawRecorder(SerialPort& port) : port_(port) {}
  void RxNotify(int32_t count) override {
    std::string chunk(static_cast<size_t>(count), '\0');
    chunk.resize(static_cast<size_t>(port_.Read(chunk.data(), count)));
    std::lock_guard lock(mutex_);
    stream_ += chunk;
    changed_.notify_all();
  }
  void RingNotify() override { RxNotify(port_.InputCount()); }

  // Waits until the stream is `hex` (upper case) and returns what it was at the end of the wait.
  std::string WaitFor(const std::string& hex) {
    return WaitUntil([&](const std::string& stream) { return stream == hex; });
  }
  // Waits until the stream (as upper-case hex) satisfies `done`; returns it as it was then.
  template <typename Done>
  std::string WaitUntil(Done done) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return done(HexText(stream_)); });
    return HexText(stream_);
  }

 private:
  SerialPort& port_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string stream_;
};

class PtyPairPortTest : public ::testing::Test {
 protected:
  PtyPairPortTest() : pair(InstallPair()) {}
  ~PtyPairPortTest() override {
    port.Close();
    if (app >= 0) ::close(app);
  }

  bool Insert(uint32_t options, std::string* state = nullptr) {
    const c0c::Request request = c0c::InsertRequest(0x61, options);
    uint8_t out[32] = {};
    uint32_t returned = 0;
    const bool ok = port.DeviceControl(c0c::IOCTL_SERIAL_LSRMST_INSERT, request.data(), request.size(), out,
                                       c0c::CurrentStateSize(options), returned);
    if (state) *state = HexText(std::string(reinterpret_cast<char*>(out), returned));
    return ok;
  }
  void OpenApp() {
    app = ::open(pair.aSidePath.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(app, 0) << std::strerror(errno);
  }
  void CloseApp() {
    ::close(app);
    app = -1;
  }
  // What the program reads on the A side: up to `n` bytes, each within `timeoutMs` of the last.
  std::string ReadApp(size_t n, int timeoutMs = 10000) {
    std::string got;
    char buffer[65536];
    while (got.size() < n) {
      pollfd p{app, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) break;
      const ssize_t r = ::read(app, buffer, std::min(sizeof buffer, n - got.size()));
      if (r <= 0) break;
      got.append(buffer, static_cast<size_t>(r));
    }
    return got;
  }
  void SetAppLine(speed_t speed, bool twoStopBits) {
    termios t{};
    ASSERT_EQ(::tcgetattr(app, &t), 0);
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
    if (twoStopBits)
      t.c_cflag |= CSTOPB;
    else
      t.c_cflag &= ~CSTOPB;
    ASSERT_EQ(::tcsetattr(app, TCSANOW, &t), 0);
  }

  test::TempDataHome home;
  PosixPairRecord pair;
  PtyPairPort port;
  RawRecorder raw{port};
  int app = -1;
};

TEST_F(PtyPairPortTest, NamesThatAreNoInstalledBSideAreNotFound) {
  for (const char* name : {"CNCB7", "CNCA0", "COM1", "", "CNCB0/../x"}) {
    try {
      port.OpenDevice(name);
      FAIL() << name << " opened";
    } catch (const SerialPortError& e) {
      EXPECT_STREQ(e.what(), std::strerror(ENOENT)) << name;
    }
    EXPECT_FALSE(port.Connected());
  }
}

TEST_F(PtyPairPortTest, BSideIsExclusive) {
  port.OpenDevice("CNCB0");
  PtyPairPort second;
  try {
    second.OpenDevice("CNCB0");
    FAIL() << "opened twice";
  } catch (const SerialPortError& e) {
    EXPECT_STREQ(e.what(), std::strerror(EBUSY));
  }
  port.Close();
  EXPECT_NO_THROW(second.OpenDevice("CNCB0"));
}

TEST_F(PtyPairPortTest, AnswersTheCapabilityQueryAndInsertionRequests) {
  port.OpenDevice("CNCB0");
  const c0c::Request query = c0c::CapsQueryRequest();
  uint8_t reply[8] = {};
  uint32_t returned = 0;
  ASSERT_TRUE(port.DeviceControl(0x001B007C, query.data(), 9, reply, 8, returned));
  EXPECT_EQ(returned, 8u);
  EXPECT_EQ(c0c::ParseCapsReply(reply, returned), 0x01000303u);

  std::string state;
  ASSERT_TRUE(Insert(0x01000303, &state));
  // Line status idle, A side closed, 9600 baud, 8 data bits, no parity, one stop bit.
  EXPECT_EQ(state,
            "610260"
            "610300"
            "611080250000"
            "6111080000");

  EXPECT_FALSE(Insert(0x02000303));  // an option we do not offer
  uint8_t small[4];
  const c0c::Request insert = c0c::InsertRequest(0x61, 0x01000303);
  EXPECT_FALSE(port.DeviceControl(0x001B007C, insert.data(), 9, small, sizeof small, returned));
  EXPECT_FALSE(port.DeviceControl(0x001B0080, insert.data(), 9, nullptr, 0, returned));
  const uint8_t unsigned_[9] = {0x61, 'x', '0', 'c', 0, 3, 0, 0, 0};
  EXPECT_FALSE(port.DeviceControl(0x001B007C, unsigned_, 9, nullptr, 0, returned));
}

TEST_F(PtyPairPortTest, EscapesFollowTheProgramOnTheASide) {
  port.OpenDevice("CNCB0");
  ASSERT_TRUE(Insert(0x00000303));
  port.StartWatcher(raw);
  ASSERT_EQ(std::filesystem::read_symlink(pair.aSidePath), port.SlavePath());

  OpenApp();
  std::string want = "6103FB";  // CTS, DSR, RI, DCD on; CTS, DSR, DCD changed
  ASSERT_EQ(raw.WaitFor(want), want);
  SetAppLine(B115200, true);
  want +=
      "611000C20100"
      "6111080002";
  ASSERT_EQ(raw.WaitFor(want), want);
  ASSERT_EQ(::write(app, "a\0b", 3), 3);
  want += "61000062";
  ASSERT_EQ(raw.WaitFor(want), want);
  SetAppLine(B115200, false);  // only the line control changed
  want += "6111080000";
  ASSERT_EQ(raw.WaitFor(want), want);
  CloseApp();
  want += "61030F";
  ASSERT_EQ(raw.WaitFor(want), want);

  port.Close();  // the pair lives on: its A side stays where it was
  EXPECT_EQ(std::filesystem::read_symlink(pair.aSidePath), port.SlavePath());
}

TEST_F(PtyPairPortTest, OpenAndCloseBetweenTwoLooksAreBothReported) {
  port.OpenDevice("CNCB0");
  ASSERT_TRUE(Insert(0x00000303));
  OpenApp();  // before the watcher runs: it must catch up
  ASSERT_EQ(::write(app, "x", 1), 1);
  CloseApp();
  port.StartWatcher(raw);
  const std::string want =
      "6103FB"
      "78"
      "61030F";
  EXPECT_EQ(raw.WaitFor(want), want);
}

TEST_F(PtyPairPortTest, OnlyTheRequestedEscapesAreInserted) {
  port.OpenDevice("CNCB0");
  ASSERT_TRUE(Insert(0x00000003));
  port.StartWatcher(raw);
  OpenApp();
  ASSERT_EQ(raw.WaitFor("6103FB"), "6103FB");
  SetAppLine(B57600, true);
  ASSERT_EQ(::write(app, "a", 1), 1);
  EXPECT_EQ(raw.WaitFor("6103FB6100"), "6103FB6100");
}

TEST_F(PtyPairPortTest, WritesReachTheProgramOnlyWhileItHoldsTheASide) {
  port.OpenDevice("CNCB0");
  ASSERT_TRUE(Insert(0x00000303));
  port.StartWatcher(raw);
  EXPECT_EQ(port.Write("early", 5), 5);  // nobody listens: lost like on an unplugged line
  OpenApp();
  ASSERT_EQ(raw.WaitFor("6103FB"), "6103FB");
  ASSERT_EQ(port.Write("hello\x61", 6), 6);
  char buffer[16] = {};
  std::string got;
  while (got.size() < 6) {
    const ssize_t n = ::read(app, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    got.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "hello\x61");
}

TEST_F(PtyPairPortTest, StaleASideLinkIsReplacedAtOpen) {
  std::filesystem::create_directories(pair.aSidePath.parent_path());
  std::filesystem::create_symlink("/dev/null", pair.aSidePath);
  port.OpenDevice("CNCB0");
  EXPECT_EQ(std::filesystem::read_symlink(pair.aSidePath), port.SlavePath());
}

TEST_F(PtyPairPortTest, AProgramsHandleOutlivesTheBSideClosingAndOpeningAgain) {
  port.OpenDevice("CNCB0");  // the keeper starts; the A side exists from then on, tunnel or not
  port.Close();
  OpenApp();
  const std::filesystem::path slave = std::filesystem::read_symlink(pair.aSidePath);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    PtyPairPort tunnel;
    RawRecorder stream(tunnel);
    tunnel.OpenDevice("CNCB0");
    EXPECT_EQ(tunnel.SlavePath(), slave.string());
    // The current state tells the tunnel that the program holds the A side already (CTS, DSR, RI, DCD).
    const c0c::Request request = c0c::InsertRequest(0x61, 0x01000303);
    uint8_t out[32] = {};
    uint32_t returned = 0;
    ASSERT_TRUE(tunnel.DeviceControl(c0c::IOCTL_SERIAL_LSRMST_INSERT, request.data(), request.size(), out,
                                     c0c::CurrentStateSize(0x01000303), returned));
    const std::string state = HexText(std::string(reinterpret_cast<char*>(out), returned));
    EXPECT_NE(state.find("6103F0"), std::string::npos) << state;
    tunnel.StartWatcher(stream);
    ASSERT_EQ(::write(app, "up", 2), 2);
    EXPECT_EQ(stream.WaitFor("7570"), "7570");
    ASSERT_EQ(tunnel.Write("down", 4), 4);
    EXPECT_EQ(ReadApp(4), "down");
    tunnel.Close();
  }
  EXPECT_EQ(std::filesystem::read_symlink(pair.aSidePath), slave);
}

// What an ordinary program meets when it opens the A side: 0, or the errno of a refused open. Root may
// open a terminal held exclusively, so the program runs without that privilege.
int OpenAsOrdinaryProgram(const std::filesystem::path& path, bool askForExclusivity = false) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::geteuid() == 0) {
      __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[2] = {};
      ::syscall(SYS_capget, &header, data);
      data[0].effective &= ~(1u << CAP_SYS_ADMIN);
      ::syscall(SYS_capset, &header, data);
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd >= 0 && askForExclusivity) ::ioctl(fd, TIOCEXCL);  // and closes without clearing it
    ::_exit(fd >= 0 ? 0 : errno);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(PtyPairPortTest, AnASideIsExclusiveOnlyWhileItsProgramAsksForIt) {
  EnsurePairKeeper();  // as setupc does after installing: the A side exists without any tunnel
  int last = -1;
  const auto opensAgain = [&] { return (last = OpenAsOrdinaryProgram(pair.aSidePath)) == 0; };
  OpenApp();
  EXPECT_EQ(OpenAsOrdinaryProgram(pair.aSidePath), 0);  // as on a serial device: a second open is let in
  ASSERT_EQ(::ioctl(app, TIOCEXCL), 0);
  EXPECT_EQ(OpenAsOrdinaryProgram(pair.aSidePath), EBUSY);
  CloseApp();  // without clearing the flag: the keeper clears it once the last program has let go
  EXPECT_TRUE(test::WaitUntil(opensAgain)) << std::strerror(last);
  // A program that closes and reopens at once is never refused, nor one that sets the flag and leaves.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    OpenApp();
    CloseApp();
    EXPECT_EQ(OpenAsOrdinaryProgram(pair.aSidePath), 0);
    EXPECT_EQ(OpenAsOrdinaryProgram(pair.aSidePath, true), 0);
    EXPECT_TRUE(test::WaitUntil(opensAgain)) << std::strerror(last);
  }
}

TEST_F(PtyPairPortTest, AProgramThatReopenedManyTimesGetsEveryByteWhileItHoldsTheASide) {
  EnsurePairKeeper();
  for (int round = 0; round < 40; ++round) {  // close and open at once, the keeper's events piling up
    OpenApp();
    CloseApp();
  }
  OpenApp();
  // The keeper answers a lease once it has looked at the opens and closes that came before it.
  port.OpenDevice("CNCB0");
  std::string state;
  ASSERT_TRUE(Insert(0x01000303, &state));
  EXPECT_NE(state.find("6103F0"), std::string::npos) << state;  // held: CTS, DSR, RI and DCD on
  port.StartWatcher(raw);
  std::string data(200'000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 253);
  auto reading = std::async(std::launch::async, [&] { return ReadApp(data.size()); });
  EXPECT_EQ(port.Write(data.data(), static_cast<int32_t>(data.size())), static_cast<int32_t>(data.size()));
  const std::string got = reading.get();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  // And while the port watches: every close is reported before the last open (opens and closes between
  // two looks of the keeper come as one of each, or not at all when the A side ends as it was).
  for (int round = 0; round < 40; ++round) {
    CloseApp();
    OpenApp();
  }
  const std::regex reopened("(61030F6103FB)+");
  EXPECT_TRUE(
      std::regex_match(raw.WaitUntil([&](const std::string& s) { return std::regex_match(s, reopened); }), reopened));
}

TEST_F(PtyPairPortTest, RemovingThePairTakesItsASideAway) {
  port.OpenDevice("CNCB0");
  port.Close();
  ASSERT_TRUE(std::filesystem::exists(PairKeeperSocketPath(home.dir() / "Lindqvo" / "OrvalisTunnel" / "pairs")));
  ASSERT_TRUE(RemovePair(pair.pairNumber));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(pair.aSidePath)));
  // It was the last pair: the keeper ends and takes its socket with it.
  EXPECT_TRUE(test::WaitUntil([&] {
    return !std::filesystem::exists(PairKeeperSocketPath(home.dir() / "Lindqvo" / "OrvalisTunnel" / "pairs"));
  }));
}

TEST_F(PtyPairPortTest, CancelEndsAWriteTheProgramDoesNotReadUntilTheNextOpen) {
  std::string data(1 << 20, '\0');  // far more than the pseudo-terminal holds
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  const auto size = static_cast<int32_t>(data.size());
  port.OpenDevice("CNCB0");
  ASSERT_TRUE(Insert(0x00000303));
  port.StartWatcher(raw);
  OpenApp();  // holds the A side and reads nothing for now
  ASSERT_EQ(raw.WaitFor("6103FB"), "6103FB");
  auto writing = std::async(std::launch::async, [&] { return port.Write(data.data(), size); });
  pollfd p{app, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);  // the write is under way
  port.CancelWrites();
  const bool ended = writing.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!ended) CloseApp();  // the hang-up ends the write, so a failure does not hang the test
  ASSERT_TRUE(ended);
  const int32_t written = writing.get();
  ASSERT_GT(written, 0);
  ASSERT_LT(written, size);
  // The program gets exactly what was reported written.
  EXPECT_TRUE(ReadApp(static_cast<size_t>(written)) == data.substr(0, static_cast<size_t>(written)));
  EXPECT_EQ(ReadApp(1, 200), "");
  EXPECT_LT(port.Write(data.data(), size), size);  // later writes do not wait either

  port.Close();
  PtyPairPort restarted;  // the B side was let go
  EXPECT_NO_THROW(restarted.OpenDevice("CNCB0"));
  restarted.Close();
  CloseApp();

  port.CancelWrites();  // not open: nothing to cancel, and nothing kept for the next open
  port.OpenDevice("CNCB0");
  RawRecorder again(port);
  ASSERT_TRUE(Insert(0x00000303));
  port.StartWatcher(again);
  OpenApp();
  ASSERT_EQ(again.WaitFor("6103FB"), "6103FB");
  auto reading = std::async(std::launch::async, [&] { return ReadApp(data.size()); });
  EXPECT_EQ(port.Write(data.data(), size), size);
  EXPECT_TRUE(reading.get() == data);
}

}  // namespace
}  // namespace orv
