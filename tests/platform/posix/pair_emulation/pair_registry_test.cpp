/*
 * Exercises the POSIX pair registry and the setupc program built on it. The registry is a per-user
 * folder under the data home, holding a pairs.list file of "number name" lines. The tests cover
 * install, remove, find and list of pairs, and B-side name parsing. The fixture's temporary data
 * home gives each test an empty registry folder. Installs take the smallest free pair number and
 * COM name, and one test forks several processes installing at once. Setupc runs through the shell
 * with its output captured to files.
 */
#include "platform/posix/pair_emulation/pair_registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "posix_data_home.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

class PairRegistryTest : public ::testing::Test {
 protected:
  // Where PairRegistryDir is expected to point under the temporary data home.
  fs::path Dir() const { return home.dir() / "Lindqvo" / "OrvalisTunnel" / "pairs"; }
  test::TempDataHome home;
};

// The folder must be mode 0700 and owned by the effective user. Opening it again after a chmod to
// 0777 must restore 0700.
TEST_F(PairRegistryTest, FolderIsPrivateAndUnderTheDataHome) {
  EXPECT_EQ(PairRegistryDir(), Dir());
  struct stat st {};
  ASSERT_EQ(::stat(Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // A folder someone loosened is tightened again.
  ::chmod(Dir().c_str(), 0777);
  PairRegistryDir();
  ASSERT_EQ(::stat(Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A relative XDG_DATA_HOME is treated like an unset one. Both fall back to HOME/.local/share.
TEST_F(PairRegistryTest, FallsBackToHomeWhenTheDataHomeIsUnsetOrRelative) {
  const std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.dir().c_str(), 1);
  ::setenv("XDG_DATA_HOME", "relative/path", 1);
  EXPECT_EQ(PairRegistryDir(), home.dir() / ".local" / "share" / "Lindqvo" / "OrvalisTunnel" / "pairs");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(PairRegistryDir(), home.dir() / ".local" / "share" / "Lindqvo" / "OrvalisTunnel" / "pairs");
  ::setenv("HOME", savedHome.c_str(), 1);
}

// A symbolic link in the folder's place makes the lookup throw instead of following the link.
TEST_F(PairRegistryTest, RefusesAFolderThatIsALink) {
  fs::create_directories(Dir().parent_path());
  fs::create_directories(home.dir() / "elsewhere");
  fs::create_directory_symlink(home.dir() / "elsewhere", Dir());
  EXPECT_THROW(PairRegistryDir(), std::runtime_error);
}

// Numbers start at 0 and names at COM1, and the A-side path is dev/<name> inside the folder. After
// pair 1 is removed, the next install reuses both 1 and COM2. A second removal of the same number
// returns false.
TEST_F(PairRegistryTest, InstallTakesTheSmallestFreeNumberAndName) {
  EXPECT_TRUE(ListPairs().empty());
  const PosixPairRecord a = InstallPair();
  const PosixPairRecord b = InstallPair();
  const PosixPairRecord c = InstallPair();
  EXPECT_EQ(a.pairNumber, 0);
  EXPECT_EQ(a.aSideName, "COM1");
  EXPECT_EQ(a.aSidePath, Dir() / "dev" / "COM1");
  EXPECT_EQ(b.pairNumber, 1);
  EXPECT_EQ(c.aSideName, "COM3");

  EXPECT_TRUE(RemovePair(1));
  EXPECT_FALSE(RemovePair(1));
  EXPECT_FALSE(FindPair(1));
  const PosixPairRecord d = InstallPair();
  EXPECT_EQ(d.pairNumber, 1);
  EXPECT_EQ(d.aSideName, "COM2");

  const auto pairs = ListPairs();
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[2].pairNumber, 2);
  EXPECT_EQ(pairs[2].aSidePath, Dir() / "dev" / "COM3");
  ASSERT_TRUE(FindPair(2));
  EXPECT_EQ(FindPair(2)->aSideName, "COM3");
}

// symlink_status looks at the link itself rather than its target, so this checks that the link was
// deleted.
TEST_F(PairRegistryTest, RemoveDeletesTheASideLink) {
  const PosixPairRecord a = InstallPair();
  fs::create_symlink("/dev/null", a.aSidePath);
  EXPECT_TRUE(RemovePair(a.pairNumber));
  EXPECT_FALSE(fs::exists(fs::symlink_status(a.aSidePath)));
}

// Of the nine lines only "3 COM7" and "1 COM2" survive. Skipped are lines without a number, names
// such as LPT1 and COM0, negative numbers, and a later repeat of a number or name. The last line
// counts without a line end. ListPairs sorts by number, giving 1 then 3, and a fresh install takes
// 0 and COM1.
TEST_F(PairRegistryTest, MalformedLinesAreSkipped) {
  PairRegistryDir();
  std::ofstream(Dir() / "pairs.list") << "3 COM7\n"
                                         "garbage\n"
                                         "x COM2\n"
                                         "4 LPT1\n"
                                         "5 COM0\n"
                                         "-1 COM9\n"
                                         "3 COM8\n"  // repeated number
                                         "6 COM7\n"  // repeated name
                                         "1 COM2";   // no line end
  const auto pairs = ListPairs();
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].pairNumber, 1);
  EXPECT_EQ(pairs[0].aSideName, "COM2");
  EXPECT_EQ(pairs[1].pairNumber, 3);
  const PosixPairRecord fresh = InstallPair();
  EXPECT_EQ(fresh.pairNumber, 0);
  EXPECT_EQ(fresh.aSideName, "COM1");
  EXPECT_EQ(ListPairs().size(), 3u);
}

// Six children install five pairs each. A child exits 0 only if no install threw, and _exit keeps
// it out of the test framework's teardown. Exactly 30 pairs numbered 0 to 29 with 30 distinct
// names shows no number or name was taken twice.
TEST_F(PairRegistryTest, ConcurrentInstallsFromSeveralProcessesLoseNothing) {
  constexpr int kProcesses = 6;
  constexpr int kEach = 5;
  PairRegistryDir();
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int status = 0;
      try {
        for (int i = 0; i < kEach; ++i) InstallPair();
      } catch (...) {
        status = 1;
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto pairs = ListPairs();
  ASSERT_EQ(pairs.size(), static_cast<size_t>(kProcesses * kEach));
  std::set<std::string> names;
  for (size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ(pairs[i].pairNumber, static_cast<int>(i));
    names.insert(pairs[i].aSideName);
  }
  EXPECT_EQ(names.size(), pairs.size());
}

// Only CNCB followed by digits parses. "CNCB99999999999" is refused as too large for an int.
TEST(PairNamesTest, BSideNames) {
  EXPECT_EQ(PairBSideName(12), "CNCB12");
  EXPECT_EQ(PairNumberOfBSideName("CNCB12"), 12);
  EXPECT_EQ(PairNumberOfBSideName("CNCB0"), 0);
  EXPECT_FALSE(PairNumberOfBSideName("CNCA1"));
  EXPECT_FALSE(PairNumberOfBSideName("CNCB"));
  EXPECT_FALSE(PairNumberOfBSideName("CNCB-1"));
  EXPECT_FALSE(PairNumberOfBSideName("CNCB1x"));
  EXPECT_FALSE(PairNumberOfBSideName("CNCB99999999999"));
}

// ---- setupc --------------------------------------------------------------------------------------

struct SetupcRun {
  int exitCode;
  std::string out;
  std::string err;
};

// Builds a shell command with the program and each argument in single quotes. Stdout and stderr
// are sent to files in `scratch` and read back. The exit code is -1 when the program did not exit
// normally.
SetupcRun RunSetupc(const std::vector<std::string>& args, const fs::path& scratch) {
  std::string command = "'" ORV_SETUPC_PATH "'";
  for (const std::string& a : args) command += " '" + a + "'";
  const fs::path out = scratch / "out.txt", err = scratch / "err.txt";
  command += " >'" + out.string() + "' 2>'" + err.string() + "'";
  const int status = std::system(command.c_str());
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
}

// The install argument list that setupc accepts.
const std::vector<std::string> kInstall = {"install", "PortName=COM#,PluginMode=no,ExclusiveMode=no",
                                           "PortName=-,ExclusiveMode=yes,ri=ropen,PluginMode=no"};

// The first install prints CNCA0 with COM1. After two installs, "remove 0" leaves only pair 1.
// Removing 0 again fails and writes to stderr.
TEST_F(PairRegistryTest, SetupcInstallsAndRemovesPairs) {
  SetupcRun r = RunSetupc(kInstall, home.dir());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("CNCA0 PortName=COM1"), std::string::npos) << r.out;
  r = RunSetupc(kInstall, home.dir());
  EXPECT_EQ(r.exitCode, 0);
  ASSERT_EQ(ListPairs().size(), 2u);

  r = RunSetupc({"remove", "0"}, home.dir());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(ListPairs().size(), 1u);
  EXPECT_EQ(ListPairs()[0].pairNumber, 1);

  r = RunSetupc({"remove", "0"}, home.dir());
  EXPECT_NE(r.exitCode, 0);
  EXPECT_FALSE(r.err.empty());
}

TEST_F(PairRegistryTest, SetupcRefusesEveryOtherCommand) {
  // Missing, swapped, extra, upper-case or shell-laden arguments, bad numbers and other commands
  // must all fail with a message, and the registry must stay empty.
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"install"},
      {"install", "PortName=COM#,PluginMode=no,ExclusiveMode=no"},
      {"INSTALL", kInstall[1], kInstall[2]},
      {"install", kInstall[2], kInstall[1]},
      {"install", kInstall[1], kInstall[2], "extra"},
      {"install", "PortName=COM#,PluginMode=no,ExclusiveMode=no;rm -rf /", kInstall[2]},
      {"remove"},
      {"remove", "x"},
      {"remove", "-1"},
      {"remove", "1", "2"},
      {"list"},
      {"change", "CNCA0", "PortName=COM9"},
  };
  for (const auto& args : refused) {
    const SetupcRun r = RunSetupc(args, home.dir());
    EXPECT_NE(r.exitCode, 0) << ::testing::PrintToString(args);
    EXPECT_FALSE(r.err.empty()) << ::testing::PrintToString(args);
  }
  EXPECT_TRUE(ListPairs().empty());
}

}  // namespace
}  // namespace orv
