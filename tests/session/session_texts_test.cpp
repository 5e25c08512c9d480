// The texts the session puts on the wire or takes from it: its version text and the service's
// single-byte texts.
#include <gtest/gtest.h>

#include "session/ansi_text.h"
#include "session/file_version.h"
#include "support/test_support.h"

namespace orv {
namespace {

using test::FromHex;

TEST(FileVersion, OwnProgramCarriesTheProjectVersion) {
  EXPECT_EQ(GetFileVersionString(kOwnProgramFile, "%d.%d.%d.%d"), "1.0.0.1");
  EXPECT_EQ(GetFileVersionString(kOwnProgramFile, "v%d-%%"), "v1-%");
  EXPECT_EQ(GetFileVersionString("other.exe", "%d.%d.%d.%d"), "");
}

TEST(AnsiText, Windows1251BecomesUtf8) {
  EXPECT_EQ(AnsiToUtf8("abc"), "abc");
  EXPECT_EQ(AnsiToUtf8(FromHex("CDE0F1EEF1A8B8B9")), "НасосЁё№");
  EXPECT_EQ(AnsiToUtf8(FromHex("98")), "\xC2\x98");
}

}  // namespace
}  // namespace orv
