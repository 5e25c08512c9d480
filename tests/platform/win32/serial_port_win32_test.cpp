#include "platform/win32/serial_port_win32.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "base/system_error.h"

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

}  // namespace
}  // namespace orv
