/*
 * Checks that a system error code turns into the platform's own message text, with no trailing
 * line break or blank, and that an EOSError carries both the code and that text, whether OSError
 * builds it or ThrowLastOSError throws it from the thread's last error.
 */
#include "base/system_error.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#endif

namespace orv {
namespace {

// Code 2 is "file not found" on both systems (ERROR_FILE_NOT_FOUND, ENOENT).
constexpr uint32_t kFileNotFound = 2;

// Sets the value that ThrowLastOSError reads: the thread's last error on Windows, errno elsewhere.
void SetLastSystemError(uint32_t code) {
#ifdef _WIN32
  SetLastError(code);
#else
  errno = static_cast<int>(code);
#endif
}

TEST(SystemErrorTest, TheTextIsTheSystemsOwnWithoutALineBreak) {
  const std::string text = SystemErrorText(kFileNotFound);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.back(), '\r');
  EXPECT_NE(text.back(), ' ');
  EXPECT_EQ(text.find("system error"), std::string::npos) << text;
#ifndef _WIN32
  // Off Windows the text must equal strerror's exactly, so nothing may be added to it or cut from
  // it.
  EXPECT_EQ(text, std::strerror(ENOENT));
#endif
}

TEST(SystemErrorTest, AnErrorCarriesItsCodeAndText) {
  const EOSError error = OSError(kFileNotFound);
  EXPECT_EQ(error.Code(), kFileNotFound);
  EXPECT_EQ(std::string(error.what()), SystemErrorText(kFileNotFound));
}

TEST(SystemErrorTest, TheLastErrorIsThrownWithItsText) {
  try {
    SetLastSystemError(kFileNotFound);
    ThrowLastOSError();
  } catch (const EOSError& error) {
    EXPECT_EQ(error.Code(), kFileNotFound);
    EXPECT_EQ(std::string(error.what()), SystemErrorText(kFileNotFound));
    return;
  }
  FAIL() << "nothing thrown";
}

}  // namespace
}  // namespace orv
