// Settings seen from more than one process: a key protected by one process is turned back by
// another, and a process that dies in the middle of a write leaves the previous file complete.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/atomic_file.h"
#include "settings/ini_file.h"
#include "settings/tunnel_key_protection.h"
#include "tests/settings/config_test_support.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using test::ReadRawFile;
using test::TempFolder;
using test::WriteRawFile;

struct Outcome {
  int exitCode = -1;
  std::string output;
};

// Runs the key helper with `mode`, `folder` and `text` and collects its standard output.
Outcome RunKeyHelper(const std::string& mode, const fs::path& folder, const std::string& text) {
  int out[2];
  if (::pipe(out) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(ORV_KEY_HELPER, ORV_KEY_HELPER, mode.c_str(), folder.c_str(), text.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  Outcome outcome;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(out[0], chunk, sizeof chunk)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    outcome.output.append(chunk, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

TEST(SecondProcess, TurnsBackAKeyTheFirstProtected) {
  TempFolder folder;
  const std::string key = "shared \xD0\x9A\xD0\xBB\xD1\x8E\xD1\x87";
  const std::string stored = ProtectTunnelKey(key, folder.Path());
  const Outcome read = RunKeyHelper("unprotect", folder.Path(), stored);
  ASSERT_EQ(read.exitCode, 0);
  EXPECT_EQ(read.output, key);
}

TEST(SecondProcess, CreatesTheKeyFileThatTheFirstThenUses) {
  TempFolder folder;
  const Outcome written = RunKeyHelper("protect", folder.Path(), "from-the-helper");
  ASSERT_EQ(written.exitCode, 0);
  EXPECT_EQ(UnprotectTunnelKey(written.output, folder.Path()), "from-the-helper");
}

// The writing process dies just before each step of the write; the settings file must still be the
// previous one, complete, and the next write must work.
class InterruptedWrite : public ::testing::TestWithParam<posix::WriteStep> {
 protected:
  static inline posix::WriteStep dieAt{};
};

TEST_P(InterruptedWrite, LeavesThePreviousFileReadableAndComplete) {
  TempFolder folder;
  const fs::path file = folder / "settings.cfg";
  {
    const auto ini = OpenIniFile(file);
    ini->WriteString("Connections", "Connection0Tunnel", "first");
    ini->WriteInteger("Connections", "Connection0ComPort", 3);
    ini->WriteBool("General", "AllowAllIMEI", true);
  }
  const std::string before = ReadRawFile(file);

  dieAt = GetParam();
  const pid_t child = ::fork();
  if (child == 0) {
    posix::SetWriteFaultHook([](posix::WriteStep step) {
      if (step == dieAt) ::_exit(42);
      return 0;
    });
    const auto ini = OpenIniFile(file);
    ini->EraseSection("Connections");
    ::_exit(0);  // the write went through: the test fails below
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 42);

  EXPECT_EQ(ReadRawFile(file), before);
  const auto ini = OpenIniFile(file);
  EXPECT_EQ(ini->ReadString("Connections", "Connection0Tunnel", ""), "first");
  EXPECT_EQ(ini->ReadInteger("Connections", "Connection0ComPort", -1), 3);
  ini->WriteInteger("Connections", "Connection0ComPort", 4);  // a stale temporary file is in no one's way
  EXPECT_EQ(ini->ReadInteger("Connections", "Connection0ComPort", -1), 4);
  EXPECT_TRUE(ini->ReadBool("General", "AllowAllIMEI", false));
}

INSTANTIATE_TEST_SUITE_P(EveryStep, InterruptedWrite, test::kEveryWriteStep, test::WriteStepName);

}  // namespace
}  // namespace orv
