/*
 * Checks the Windows serial port's fixed line setup and timeouts, the device path it builds from a
 * port name, and how a port that failed to open behaves afterwards.
 */
#include "platform/win32/win32_serial_port.h"

#include <gtest/gtest.h>

#include <string>

namespace orv {
namespace {

// The flow-control fields are set beforehand, so the test shows that FillBaseDcb clears them
// itself rather than relying on a zeroed DCB.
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
  // With ReadIntervalTimeout at MAXDWORD and both read totals zero, a read returns at once with
  // whatever is queued. A write of n bytes may take 100 * n + 1000 ms, so a 10-byte write gets
  // 2000 ms.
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
    EXPECT_TRUE(message == SystemErrorMessage(ERROR_FILE_NOT_FOUND) ||
                message == SystemErrorMessage(ERROR_PATH_NOT_FOUND))
        << message;
    EXPECT_EQ(message.find("system error"), std::string::npos) << message;
  }
  EXPECT_FALSE(port.Connected());
  // Returned is preset to 7, so the check proves that DeviceControl writes zero into it even when
  // it fails on a port that never opened.
  uint32_t returned = 7;
  EXPECT_FALSE(port.DeviceControl(0x001B007C, "", 0, nullptr, 0, returned));
  EXPECT_EQ(returned, 0u);
  port.Close();  // harmless when never opened
}

}  // namespace
}  // namespace orv
