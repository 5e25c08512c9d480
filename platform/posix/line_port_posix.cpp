// The device agent's serial port on Linux: the kernel's termios2 through ioctl, so that any speed a
// program sets (250000, 31250, ...) reaches the line, not only the standard ones.
#include "platform/posix/line_port_posix.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/system_error.h"

namespace orv {
namespace {

struct StandardSpeed {
  uint32_t baud;
  tcflag_t code;
};

// The speeds with a code of their own: a driver that knows only these still gets its code.
constexpr StandardSpeed kStandardSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

std::string ErrnoText(int code) { return SystemErrorText(static_cast<uint32_t>(code)); }

}  // namespace

void SetRawLine(termios2& t, const LineSettings& settings) {
  // cfmakeraw's flags, and no input parity check: the bytes go on as the line delivered them.
  t.c_iflag &=
      ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CBAUD | CIBAUD);
  t.c_cflag |= CLOCAL | CREAD;
  switch (settings.dataBits) {
    case 5:
      t.c_cflag |= CS5;
      break;
    case 6:
      t.c_cflag |= CS6;
      break;
    case 7:
      t.c_cflag |= CS7;
      break;
    default:
      t.c_cflag |= CS8;
      break;
  }
  if (settings.parity != LineParity::None) t.c_cflag |= PARENB;
  if (settings.parity == LineParity::Odd) t.c_cflag |= PARODD;
  if (settings.stopBits == 2) t.c_cflag |= CSTOPB;
  // One byte at least per read: with none, a read of an empty line would look like its end.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;

  tcflag_t code = BOTHER;
  for (const StandardSpeed& s : kStandardSpeeds)
    if (s.baud == settings.speed) code = s.code;
  t.c_cflag |= code;  // CIBAUD stays 0: the input speed follows the output speed
  t.c_ospeed = settings.speed;
  t.c_ispeed = settings.speed;
}

namespace {

class PosixLinePort final : public LinePort {
 public:
  ~PosixLinePort() override { Close(); }

  void Open(const std::string& path, const LineSettings& settings) override {
    Close();
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw LinePortError("cannot open " + path + ": " + ErrnoText(errno));
    fd_ = fd;
    path_ = path;
    try {
      Apply(settings);
    } catch (...) {
      Close();
      throw;
    }
  }

  void Apply(const LineSettings& settings) override {
    if (fd_ < 0) throw LinePortError("the serial port is not open");
    termios2 t{};
    if (::ioctl(fd_, TCGETS2, &t) != 0) {
      const int code = errno;
      if (code == ENOTTY) throw LinePortError(path_ + " is not a serial port");
      throw LinePortError("cannot read the settings of " + path_ + ": " + ErrnoText(code));
    }
    SetRawLine(t, settings);
    if (::ioctl(fd_, TCSETS2, &t) != 0)
      throw LinePortError("cannot set the line of " + path_ + ": " + ErrnoText(errno));
  }

  int Descriptor() const noexcept override { return fd_; }

  void Close() noexcept override {
    if (fd_ < 0) return;
    // A serial driver may wait up to half a minute at close for bytes the line has not sent yet.
    ::ioctl(fd_, TCFLSH, TCOFLUSH);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace

std::unique_ptr<LinePort> PlatformLinePort() { return std::make_unique<PosixLinePort>(); }

}  // namespace orv
