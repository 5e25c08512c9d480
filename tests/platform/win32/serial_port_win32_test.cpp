// The Win32 serial port base, under Wine. What runs where:
// - On a real port (RealPortTest): open with the line set-up, overlapped writes and reads, the input
//   count and purge, the event watcher's start and stop, close. The ctest entry
//   serial_port_win32_pty runs them through wine_com_port_peer.py, which maps a COM name of the Wine
//   prefix to a Linux pseudo-terminal and plays the far end; elsewhere they skip unless
//   ORV_TEST_COM_PORT names a port whose far end answers as that script does.
// - Wine cannot wait for comm events on a pseudo-terminal: its wait reads the modem lines, which a
//   pseudo-terminal lacks, so WaitCommEvent for EV_RXCHAR | EV_RING fails at once with
//   ERROR_NOT_SUPPORTED. The watcher's reports are checked only where the device can wait.
// - com0com's own request (IOCTL_SERIAL_LSRMST_INSERT, serial/c0c_requests.h) exists only with its
//   driver: the port object's use of it runs on the scripted port of tests/serial/scripted_port.h;
//   here only its refusal by other devices.
// - Cancelling a write runs on a named pipe (CancellableWriterTest).
#include "platform/win32/serial_port_win32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "base/system_error.h"
#include "serial/c0c_requests.h"
#include "support/test_support.h"

namespace orv {
namespace {

TEST(Win32SerialPortTest, LineSetUpIs9600EightNoneOneWithoutFlowControl) {
  DCB dcb{};
  dcb.fOutxCtsFlow = TRUE;
  dcb.fOutX = TRUE;
  dcb.fInX = TRUE;
  dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
  FillBaseDcb(dcb);
  EXPECT_EQ(dcb.DCBlength, sizeof(DCB));
  EXPECT_EQ(dcb.BaudRate, 9600u);
  EXPECT_EQ(dcb.ByteSize, 8);
  EXPECT_EQ(dcb.Parity, NOPARITY);
  EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
  EXPECT_TRUE(dcb.fBinary);
  EXPECT_FALSE(dcb.fOutxCtsFlow);
  EXPECT_FALSE(dcb.fOutxDsrFlow);
  EXPECT_FALSE(dcb.fOutX);
  EXPECT_FALSE(dcb.fInX);
  EXPECT_NE(dcb.fRtsControl, static_cast<DWORD>(RTS_CONTROL_HANDSHAKE));
  EXPECT_NE(dcb.fDtrControl, static_cast<DWORD>(DTR_CONTROL_HANDSHAKE));
  EXPECT_EQ(kDriverQueueSize, 1024u);
}

TEST(Win32SerialPortTest, ReadsReturnAtOnceAndWritesGetTimePerByte) {
  const COMMTIMEOUTS t = BaseCommTimeouts();
  EXPECT_EQ(t.ReadIntervalTimeout, MAXDWORD);
  EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(t.ReadTotalTimeoutConstant, 0u);
  EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 100u);
  EXPECT_EQ(t.WriteTotalTimeoutConstant, 1000u);
}

TEST(Win32SerialPortTest, DevicePathPrefixesTheName) {
  EXPECT_EQ(DevicePath("CNCB0"), L"\\\\.\\CNCB0");
  EXPECT_EQ(DevicePath("COM12"), L"\\\\.\\COM12");
}

TEST(Win32SerialPortTest, OpeningAMissingPortFailsWithTheSystemsMessage) {
  Win32SerialPort port;
  try {
    port.OpenDevice("ORVNOSUCHPORT42");
    FAIL() << "a port that does not exist opened";
  } catch (const SerialPortError& e) {
    const std::string message = e.what();
    EXPECT_TRUE(message == SystemErrorText(ERROR_FILE_NOT_FOUND) || message == SystemErrorText(ERROR_PATH_NOT_FOUND))
        << message;
    EXPECT_EQ(message.find("system error"), std::string::npos) << message;
  }
  EXPECT_FALSE(port.Connected());
  uint32_t returned = 7;
  EXPECT_FALSE(port.DeviceControl(0x001B007C, "", 0, nullptr, 0, returned));
  EXPECT_EQ(returned, 0u);
  port.Close();  // harmless when never opened
}

TEST(Win32SerialPortTest, CancellingWritesOfAPortThatIsNotOpenDoesNothing) {
  Win32SerialPort port;
  port.CancelWrites();
  EXPECT_THROW(port.Write("x", 1), SerialPortError);
}

// No serial device can be counted on under Wine, so the cancellable write is exercised on a named pipe,
// whose overlapped writes wait for the reader as a serial write waits for the line.
class CancellableWriterTest : public ::testing::Test {
 protected:
  CancellableWriterTest() : data(1 << 20, '\0') {
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    const std::wstring name = L"\\\\.\\pipe\\orv-writer-" + std::to_wstring(GetCurrentProcessId());
    server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                              4096, 4096, 0, nullptr);
    client = CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    writer.Attach(server);
  }
  ~CancellableWriterTest() override {
    writer.Attach(INVALID_HANDLE_VALUE);
    CloseClient();
    if (server != INVALID_HANDLE_VALUE) CloseHandle(server);
  }
  void CloseClient() {
    if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
    client = INVALID_HANDLE_VALUE;
  }
  // Bytes the reader could read now.
  DWORD Waiting() {
    DWORD avail = 0;
    PeekNamedPipe(client, nullptr, 0, nullptr, &avail, nullptr);
    return avail;
  }
  // Reads what arrives until `n` bytes came or the deadline passed; never blocks on an empty pipe.
  std::string ReadClient(size_t n) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
      const DWORD avail = Waiting();
      if (avail == 0) {
        Sleep(1);  // a poll interval, not a synchronisation
        continue;
      }
      std::string chunk(avail, '\0');
      DWORD r = 0;
      if (!ReadFile(client, chunk.data(), avail, &r, nullptr)) break;
      got.append(chunk, 0, r);
    }
    return got;
  }
  std::future<int32_t> StartWrite() {
    return std::async(std::launch::async,
                      [this] { return writer.Write(data.data(), static_cast<int32_t>(data.size())); });
  }
  // Waits for a write on another thread; breaking the pipe ends it should it not end by itself.
  bool Ended(std::future<int32_t>& writing) {
    if (writing.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return true;
    CloseClient();
    writing.wait();
    return false;
  }

  std::string data;  // far more than the pipe holds
  HANDLE server = INVALID_HANDLE_VALUE;
  HANDLE client = INVALID_HANDLE_VALUE;
  CancellableWriter writer;
};

TEST_F(CancellableWriterTest, CancelEndsTheWriteInProgressAndLaterOnesUntilAttach) {
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  const auto size = static_cast<int32_t>(data.size());
  auto writing = StartWrite();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Waiting() == 0 && std::chrono::steady_clock::now() < deadline) Sleep(1);  // a poll interval
  ASSERT_GT(Waiting(), 0u) << "the write never started";
  writer.Cancel();
  ASSERT_TRUE(Ended(writing));
  const int32_t written = writing.get();
  EXPECT_LT(written, size);

  auto later = StartWrite();
  ASSERT_TRUE(Ended(later));
  const int32_t laterWritten = later.get();
  EXPECT_LT(laterWritten, size);

  writer.Attach(server);  // as at the next open: a write waits for the reader again
  writing = StartWrite();
  // The reader gets exactly what the writes reported, the last one whole.
  const std::string got = ReadClient(static_cast<size_t>(written) + static_cast<size_t>(laterWritten) + data.size());
  ASSERT_TRUE(Ended(writing));
  EXPECT_EQ(writing.get(), size);
  ASSERT_EQ(got.size(), static_cast<size_t>(written) + static_cast<size_t>(laterWritten) + data.size());
  EXPECT_TRUE(got.substr(got.size() - data.size()) == data);
  EXPECT_EQ(Waiting(), 0u);
}

// The bytes the far end sends for "send N" and expects for "take N".
std::string Pattern(size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

// The error of a comm-event wait on `name` with the watcher's mask, or nothing when the wait starts.
std::optional<DWORD> CommEventWaitError(const std::string& name) {
  const HANDLE handle = CreateFileW(DevicePath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return GetLastError();
  std::optional<DWORD> error;
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD mask = 0;
  if (!SetCommMask(handle, EV_RXCHAR | EV_RING)) {
    error = GetLastError();
  } else if (!WaitCommEvent(handle, &mask, &ov) && GetLastError() != ERROR_IO_PENDING) {
    error = GetLastError();
  } else {
    SetCommMask(handle, 0);  // ends the wait
    DWORD ignored = 0;
    GetOverlappedResult(handle, &ov, &ignored, TRUE);
  }
  CloseHandle(ov.hEvent);
  CloseHandle(handle);
  return error;
}

class CountingEvents : public SerialPortEvents {
 public:
  void RxNotify(int32_t) override { ++rxNotifies; }
  void RingNotify() override { ++rings; }
  std::atomic<int> rxNotifies{0};
  std::atomic<int> rings{0};
};

// A real port whose far end plays wine_com_port_peer.py's part.
class RealPortTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* name = std::getenv("ORV_TEST_COM_PORT");
    if (name && *name) commEventError = CommEventWaitError(name);
  }

  void SetUp() override {
    const char* name = std::getenv("ORV_TEST_COM_PORT");
    if (!name || !*name)
      GTEST_SKIP() << "no port in ORV_TEST_COM_PORT; the ctest entry serial_port_win32_pty names one";
    portName = name;
    ASSERT_NO_THROW(port.OpenDevice(portName));
    ASSERT_TRUE(port.Connected());
  }

  void Send(std::string_view bytes) {
    ASSERT_EQ(port.Write(bytes.data(), static_cast<int32_t>(bytes.size())), static_cast<int32_t>(bytes.size()));
  }

  // Reads what arrives until `n` bytes came or the deadline passed. A read asks only for what is
  // waiting: Wine keeps a read of an empty port pending until a byte comes.
  std::string Receive(size_t n) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
      const int32_t waiting = port.InputCount();
      if (waiting == 0) {
        Sleep(1);  // a poll interval, not a synchronisation
        continue;
      }
      std::string chunk(static_cast<size_t>(std::min<int32_t>(waiting, 4096)), '\0');
      const int32_t read = port.Read(chunk.data(), static_cast<int32_t>(chunk.size()));
      got.append(chunk, 0, static_cast<size_t>(read));
    }
    return got;
  }

  static inline std::optional<DWORD> commEventError;
  std::string portName;
  Win32SerialPort port;
};

TEST_F(RealPortTest, BytesGoBothWays) {
  Send("ping\n");
  EXPECT_EQ(Receive(5), "pong\n");
  // Now the far end asks and this side answers.
  Send("call\n");
  EXPECT_EQ(Receive(5), "ping\n");
  Send("pong\n");
  EXPECT_EQ(Receive(11), "heard pong\n");
}

TEST_F(RealPortTest, EveryByteValueArrivesUnchangedInBulk) {
  // Far more than the driver's 1024-byte queues hold, so on a real line writes wait for the far end.
  constexpr size_t kBulk = 20000;
  Send("send " + std::to_string(kBulk) + "\n");
  EXPECT_TRUE(Receive(kBulk) == Pattern(kBulk));
  Send("take " + std::to_string(kBulk) + "\n");
  Send(Pattern(kBulk));
  const std::string taken = "took " + std::to_string(kBulk) + " ok\n";
  EXPECT_EQ(Receive(taken.size()), taken);
}

TEST_F(RealPortTest, ClearingTheInputDropsWhatIsWaiting) {
  Send("send 64\n");
  ASSERT_TRUE(test::WaitUntil([&] { return port.InputCount() == 64; }, std::chrono::seconds(20)));
  port.ClearBuffer(true, false);
  EXPECT_EQ(port.InputCount(), 0);
  Send("ping\n");
  EXPECT_EQ(Receive(5), "pong\n");
}

TEST_F(RealPortTest, OtherDevicesRefuseCom0comsRequest) {
  const uint32_t options = c0c::kQueryCaps;
  uint8_t out[8] = {};
  uint32_t returned = 7;
  EXPECT_FALSE(
      port.DeviceControl(c0c::IOCTL_SERIAL_LSRMST_INSERT, &options, sizeof options, out, sizeof out, returned));
  EXPECT_EQ(returned, 0u);
  Send("ping\n");
  EXPECT_EQ(Receive(5), "pong\n");
}

TEST_F(RealPortTest, TheWatcherRunsBesideReadsAndWritesAndCloseEndsIt) {
  CountingEvents events;
  port.StartWatcher(events);
  Send("send 100\n");
  EXPECT_TRUE(Receive(100) == Pattern(100));
  const bool reported =
      test::WaitUntil([&] { return events.rxNotifies.load() > 0; }, std::chrono::seconds(commEventError ? 0 : 20));
  port.Close();
  EXPECT_FALSE(port.Connected());
  EXPECT_EQ(events.rings.load(), 0);
  if (commEventError)
    GTEST_SKIP() << portName << " cannot wait for comm events (WaitCommEvent: " << SystemErrorText(*commEventError)
                 << "), so the watcher reports nothing here";
  EXPECT_TRUE(reported);
}

}  // namespace
}  // namespace orv
