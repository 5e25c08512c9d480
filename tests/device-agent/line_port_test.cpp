// The agent's serial port on Linux: the termios2 it builds for each setting, and the port on a real
// pseudo-terminal. A pseudo-terminal keeps 8 bits without parity whatever it is set to (the kernel's
// pty driver), so the data bits and parity are read from the termios2 built, the rest from the kernel.
#include "platform/posix/line_port_posix.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "pseudo_terminal.h"

namespace orv {
namespace {

struct LineCase {
  const char* name;
  LineSettings line;
  tcflag_t size;
  tcflag_t speedCode;
};

// Test names and failures show the case by its name.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class RawLine : public ::testing::TestWithParam<LineCase> {};

// A terminal's cooked set-up, as a port may have it before the agent opens it.
termios2 Cooked() {
  termios2 t{};
  t.c_iflag = ICRNL | IXON | IXOFF | IXANY | BRKINT | INPCK | ISTRIP | INLCR | IGNCR | PARMRK;
  t.c_oflag = OPOST | ONLCR;
  t.c_cflag = CS7 | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL | B38400 | (B38400 << IBSHIFT);
  t.c_lflag = ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 5;
  return t;
}

TEST_P(RawLine, CarriesEverySetting) {
  const LineCase& c = GetParam();
  termios2 t = Cooked();
  SetRawLine(t, c.line);
  EXPECT_EQ(t.c_cflag & CSIZE, c.size);
  EXPECT_EQ((t.c_cflag & PARENB) != 0, c.line.parity != LineParity::None);
  EXPECT_EQ((t.c_cflag & PARODD) != 0, c.line.parity == LineParity::Odd);
  EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.line.stopBits == 2);
  EXPECT_EQ(t.c_cflag & CBAUD, c.speedCode);
  EXPECT_EQ(t.c_cflag & CIBAUD, 0u) << "the input speed follows the output speed";
  EXPECT_EQ(t.c_ospeed, c.line.speed);
  EXPECT_EQ(t.c_ispeed, c.line.speed);
  EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | INPCK | PARMRK | BRKINT), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_EQ(t.c_cc[VTIME], 0);
}

INSTANTIATE_TEST_SUITE_P(Settings, RawLine,
                         ::testing::Values(LineCase{"default_8n1", {9600, 8, LineParity::None, 1}, CS8, B9600},
                                           LineCase{"seven_even_two", {19200, 7, LineParity::Even, 2}, CS7, B19200},
                                           LineCase{"six_none_two", {300, 6, LineParity::None, 2}, CS6, B300},
                                           LineCase{"five_odd_one", {110, 5, LineParity::Odd, 1}, CS5, B110},
                                           LineCase{"fastest_code", {4000000, 8, LineParity::Even, 1}, CS8, B4000000},
                                           LineCase{"dmx_speed", {250000, 8, LineParity::None, 2}, CS8, BOTHER},
                                           LineCase{"midi_speed", {31250, 8, LineParity::None, 1}, CS8, BOTHER}),
                         [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// The slave's settings as the kernel holds them, read on the master.
termios2 KernelLine(const test::PseudoTerminal& pty) {
  termios2 t{};
  if (::ioctl(pty.Master(), TCGETS2, &t) != 0) ADD_FAILURE() << "TCGETS2 on the master failed";
  return t;
}

// What the descriptor delivers within a few seconds, until `size` bytes.
std::string ReadPort(int fd, size_t size) {
  std::string got;
  char buffer[256];
  for (int polls = 0; got.size() < size && polls < 100; ++polls) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

TEST(PosixLinePort, SetsARealTerminalAndCarriesRawBytes) {
  test::PseudoTerminal pty;
  const std::unique_ptr<LinePort> port = PlatformLinePort();
  port->Open(pty.SlavePath(), {9600, 8, LineParity::None, 1});
  ASSERT_GE(port->Descriptor(), 0);
  termios2 seen = KernelLine(pty);
  EXPECT_EQ(seen.c_cflag & CBAUD, static_cast<tcflag_t>(B9600));
  EXPECT_EQ(seen.c_cflag & CSTOPB, 0u);
  EXPECT_EQ(seen.c_lflag & (ICANON | ECHO | ISIG), 0u);

  struct Step {
    LineSettings line;
    tcflag_t code;
  };
  for (const Step& step : {Step{{19200, 7, LineParity::Even, 2}, B19200}, Step{{250000, 8, LineParity::Odd, 1}, BOTHER},
                           Step{{115200, 8, LineParity::None, 1}, B115200}}) {
    SCOPED_TRACE(LineSettingsSummary(step.line));
    port->Apply(step.line);
    seen = KernelLine(pty);
    EXPECT_EQ(seen.c_cflag & CBAUD, step.code);
    EXPECT_EQ(seen.c_ospeed, step.line.speed);
    EXPECT_EQ((seen.c_cflag & CSTOPB) != 0, step.line.stopBits == 2);
    EXPECT_EQ((seen.c_cflag & PARODD) != 0, step.line.parity == LineParity::Odd);
  }

  // No line editing, signals, flow control or line-end changes either way.
  const std::string toPort("a\r\n\x03\x11\x13\x7F\xFF", 8);
  ASSERT_EQ(pty.Write(toPort), toPort.size());
  EXPECT_EQ(ReadPort(port->Descriptor(), toPort.size()), toPort);
  const std::string fromPort("b\n\r\x04", 4);
  ASSERT_EQ(::write(port->Descriptor(), fromPort.data(), fromPort.size()), static_cast<ssize_t>(fromPort.size()));
  EXPECT_EQ(pty.Read(fromPort.size()), fromPort);

  port->Close();
  EXPECT_EQ(port->Descriptor(), -1);
  port->Close();  // twice is harmless
  EXPECT_THROW(port->Apply({}), LinePortError);
  port->Open(pty.SlavePath(), {});  // and it opens again
  EXPECT_GE(port->Descriptor(), 0);
}

TEST(PosixLinePort, OpenFailuresNameThePathAndLeaveItClosed) {
  struct Case {
    std::string path;
    std::string message;
  };
  for (const Case& c : {Case{"/nonexistent/ttyUSB9", "cannot open /nonexistent/ttyUSB9: No such file or directory"},
                        Case{"/dev/null", "/dev/null is not a serial port"}}) {
    const std::unique_ptr<LinePort> port = PlatformLinePort();
    try {
      port->Open(c.path, {});
      ADD_FAILURE() << c.path << " opened";
    } catch (const LinePortError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(port->Descriptor(), -1);
  }
}

}  // namespace
}  // namespace orv
