// What only our own POSIX reader/writer and key file have: the file's bytes around a change, atomic
// replacement with its failure paths, and the per-user key file.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/posix/atomic_file.h"
#include "settings/connections_section.h"
#include "settings/ini_file.h"
#include "settings/key_protector.h"
#include "settings/settings_lock.h"
#include "settings/tunnel_key_protection.h"
#include "support/test_support.h"
#include "tests/settings/config_test_support.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using test::ReadRawFile;
using test::TempFolder;
using test::WriteRawFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> FolderEntries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

unsigned Mode(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

struct BytesCase {
  const char* name;
  const char* initial;  // nullptr: no file
  std::function<void(IniFile&)> change;
  const char* expected;
};

const BytesCase kBytesCases[] = {
    {"ANewFileHasOneLinePerKey", nullptr, [](IniFile& ini) { ini.WriteString("A", "k", "1"); }, "[A]\nk=1\n"},
    {"LineFeedsStayLineFeeds", "[A]\nk=1\n", [](IniFile& ini) { ini.WriteString("A", "k2", "2"); }, "[A]\nk=1\nk2=2\n"},
    {"CrLfStaysCrLf", "[A]\r\nk=1\r\n", [](IniFile& ini) { ini.WriteString("B", "z", "1"); },
     "[A]\r\nk=1\r\n[B]\r\nz=1\r\n"},
    {"AUtf8ByteOrderMarkIsKept", "\xEF\xBB\xBF[A]\nk=\xD0\x96\n", [](IniFile& ini) { ini.WriteString("A", "j", "2"); },
     "\xEF\xBB\xBF[A]\nk=\xD0\x96\nj=2\n"},
    {"UntouchedLinesKeepTheirExactText", "; note\n[A]\n  k = 1 \n\n[B]\nz=1\n",
     [](IniFile& ini) { ini.WriteString("A", "n", "2"); }, "; note\n[A]\n  k = 1 \nn=2\n\n[B]\nz=1\n"},
    {"AnOverwrittenKeyKeepsItsPlaceAndSpelling", "[A]\n  Key = 1\nj=2\n",
     [](IniFile& ini) { ini.WriteString("a", "KEY", "3"); }, "[A]\nKey=3\nj=2\n"},
    {"AMissingFinalLineBreakIsAdded", "[A]\nk=1", [](IniFile& ini) { ini.WriteString("B", "z", "1"); },
     "[A]\nk=1\n[B]\nz=1\n"},
    {"ErasingRemovesEveryCopyAndNothingElse", "top=1\n[A]\nk=1\n\n[B]\nz=1\n\n[a]\nj=2\n",
     [](IniFile& ini) { ini.EraseSection("A"); }, "top=1\n[B]\nz=1\n\n"},
    {"AReplacedSectionKeepsItsPlaceAndItsBlankLineAndLosesItsCopies",
     "; c\n[ A ]\nk=1\n; note\nj=2\n\n[B]\nz=1\n[a]\nx=9\n",
     [](IniFile& ini) {
       ini.ReplaceSection("A", {{"n", "1"}, {" m ", "2"}});
     },
     "; c\n[ A ]\nn=1\nm=2\n\n[B]\nz=1\n"},
};

void PrintTo(const BytesCase& c, std::ostream* out) { *out << c.name; }

class IniFileBytes : public ::testing::TestWithParam<BytesCase> {};

TEST_P(IniFileBytes, AreChangedOnlyWhereTheChangeIs) {
  TempFolder folder;
  const fs::path file = folder / "settings.cfg";
  if (GetParam().initial) WriteRawFile(file, GetParam().initial);
  GetParam().change(*OpenIniFile(file));
  EXPECT_EQ(ReadRawFile(file), GetParam().expected);
  EXPECT_THAT(FolderEntries(folder.Path()), ElementsAre("settings.cfg"));  // no temporary file is left
}

INSTANTIATE_TEST_SUITE_P(Posix, IniFileBytes, ::testing::ValuesIn(kBytesCases), test::ByCaseName());

TEST(PosixIniFile, ANewFileIsPrivateAndAnExistingFileKeepsItsMode) {
  TempFolder folder;
  const fs::path file = folder / "settings.cfg";
  OpenIniFile(file)->WriteString("A", "k", "1");
  EXPECT_EQ(Mode(file), 0600u);
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  OpenIniFile(file)->WriteString("A", "k", "2");
  EXPECT_EQ(Mode(file), 0640u);
}

TEST(PosixIniFile, AWriteThatChangesNothingLeavesTheFileAlone) {
  TempFolder folder;
  const fs::path file = folder / "settings.cfg";
  WriteRawFile(file, "[A]\nk=1\n");
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  const auto ini = OpenIniFile(file);
  ini->WriteString("A", "k", "1");
  ini->EraseSection("Missing");
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // a replacement would have brought a new inode
}

// A file we cannot make sense of reads as defaults (the reason goes to the event log) and is never
// overwritten by a write.
struct UnusableCase {
  const char* name;
  std::function<void(const fs::path&)> make;
  const char* reason;
};

const UnusableCase kUnusableCases[] = {
    {"Utf16Text", [](const fs::path& f) { WriteRawFile(f, std::string("\xFF\xFE[\0A\0]\0", 8)); }, "UTF-16"},
    {"Oversized",
     [](const fs::path& f) {
       WriteRawFile(f, "[A]\nk=1\n");
       ASSERT_EQ(::truncate(f.c_str(), 17 * 1024 * 1024), 0);
     },
     std::strerror(EFBIG)},
    {"ADirectory", [](const fs::path& f) { fs::create_directory(f); }, std::strerror(EISDIR)},
};

void PrintTo(const UnusableCase& c, std::ostream* out) { *out << c.name; }

class UnusableIniFile : public ::testing::TestWithParam<UnusableCase> {};

TEST_P(UnusableIniFile, ReadsAsDefaultsAndIsNeverOverwritten) {
  TempFolder folder;
  const fs::path file = folder / "settings.cfg";
  GetParam().make(file);
  const bool isFile = fs::is_regular_file(file);
  const std::string before = isFile ? ReadRawFile(file) : "";
  const auto ini = OpenIniFile(file);
  EXPECT_EQ(ini->ReadString("A", "k", "d"), "d");
  EXPECT_TRUE(ini->ReadSection("A").empty());
  try {
    ini->WriteString("A", "k", "2");
    ADD_FAILURE() << "the write should have failed";
  } catch (const IniFileError& error) {
    EXPECT_THAT(error.what(), HasSubstr(file.string()));
    EXPECT_THAT(error.what(), HasSubstr(GetParam().reason));
  }
  EXPECT_THROW(ini->EraseSection("A"), IniFileError);
  if (isFile) {
    EXPECT_EQ(ReadRawFile(file), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Posix, UnusableIniFile, ::testing::ValuesIn(kUnusableCases), test::ByCaseName());

// A full disk (or any other failure) at any step of a write leaves the previous file whole.
class FailedWrite : public ::testing::TestWithParam<posix::WriteStep> {
 protected:
  void SetUp() override {
    failAt = GetParam();
    posix::SetWriteFaultHook([](posix::WriteStep step) { return step == failAt ? ENOSPC : 0; });
  }
  void TearDown() override { posix::SetWriteFaultHook(nullptr); }
  static inline posix::WriteStep failAt{};
};

TEST_P(FailedWrite, RaisesTheSystemsReasonAndLeavesTheOldFileIntact) {
  TempFolder folder;
  const fs::path file = folder / "settings.cfg";
  const std::string before = "[Connections]\nConnection0Tunnel=x\nConnection0ComPort=3\n";
  WriteRawFile(file, before);
  const auto ini = OpenIniFile(file);
  try {
    ini->WriteString("Connections", "Connection0ComPort", "4");
    ADD_FAILURE() << "the write should have failed";
  } catch (const IniFileError& error) {
    EXPECT_THAT(error.what(), HasSubstr("Unable to write to " + file.string()));
    EXPECT_THAT(error.what(), HasSubstr(std::strerror(ENOSPC)));
  }
  EXPECT_EQ(ReadRawFile(file), before);
  EXPECT_THAT(FolderEntries(folder.Path()), ElementsAre("settings.cfg"));
}

INSTANTIATE_TEST_SUITE_P(EveryStep, FailedWrite, test::kEveryWriteStep, test::WriteStepName);

fs::path KeyFileIn(const fs::path& folder) { return folder / "protection.key"; }

TEST(PosixKeyFile, IsCreatedOnFirstProtectionReadableByTheUserOnly) {
  TempFolder folder;
  EXPECT_EQ(UnprotectTunnelKey("sbox1:AAAA", folder.Path()), std::nullopt);
  EXPECT_FALSE(fs::exists(KeyFileIn(folder.Path())));  // turning back never creates a key
  const std::string stored = ProtectTunnelKey("k", folder.Path());
  ASSERT_TRUE(fs::exists(KeyFileIn(folder.Path())));
  EXPECT_EQ(Mode(KeyFileIn(folder.Path())), 0600u);
  EXPECT_EQ(fs::file_size(KeyFileIn(folder.Path())), 32u);
  const std::string keyBytes = ReadRawFile(KeyFileIn(folder.Path()));
  ProtectTunnelKey("again", folder.Path());
  EXPECT_EQ(ReadRawFile(KeyFileIn(folder.Path())), keyBytes);  // made once, then reused
  EXPECT_EQ(UnprotectTunnelKey(stored, folder.Path()), "k");
}

// What another user meets opening `path` for reading: 0, or the errno of the refusal. Run as nobody (root
// reads any file whatever its mode); without root, -1.
int OpenAsNobody(const fs::path& path) {
  if (::geteuid() != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(255);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ::_exit(fd >= 0 ? 0 : errno);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PosixKeyFile, AnotherUserCannotReadTheKeyFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to try as another user";
  TempFolder folder;
  fs::permissions(folder.Path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  ProtectTunnelKey("k", folder.Path());
  EXPECT_EQ(OpenAsNobody(KeyFileIn(folder.Path())), EACCES);  // the folder lets them look, the file does not
}

TEST(PosixKeyFile, AnotherUsersKeyCannotTurnAValueBack) {
  TempFolder mine, theirs;
  const std::string stored = ProtectTunnelKey("mine", mine.Path());
  ProtectTunnelKey("theirs", theirs.Path());
  EXPECT_EQ(UnprotectTunnelKey(stored, theirs.Path()), std::nullopt);
}

// A lost key file makes the keys unreadable, not wrong: saves keep their stored values, so the key
// file brought back from a backup turns them back again.
TEST(PosixKeyFile, ALostKeyFileLeavesTheKeysStoredUntilItIsBack) {
  TempFolder folder;
  const fs::path file = folder / "settings.cfg";
  {
    const auto ini = OpenIniFile(file);
    ConnectionsSave save(*ini);
    save.WriteTunnelKey(0, TunnelKeyValue{"the-real-key", std::nullopt});
    save.Commit(*ini);
  }
  const std::string stored = OpenIniFile(file)->ReadString("Connections", "Connection0Tunnel", "");
  const std::string backup = ReadRawFile(KeyFileIn(folder.Path()));
  fs::remove(KeyFileIn(folder.Path()));

  const auto ini = OpenIniFile(file);
  const TunnelSettings read = ReadTunnelSettings(*ini, 0);
  EXPECT_TRUE(read.TunnelKey.Unreadable());
  EXPECT_EQ(read.TunnelKey.Text, "");
  ConnectionsSave save(*ini);
  save.WriteTunnelKey(0, read.TunnelKey);
  save.Commit(*ini);
  EXPECT_EQ(ini->ReadString("Connections", "Connection0Tunnel", ""), stored);
  EXPECT_FALSE(fs::exists(KeyFileIn(folder.Path())));  // keeping a value needs no new key

  WriteRawFile(KeyFileIn(folder.Path()), backup);
  EXPECT_EQ(ReadTunnelSettings(*ini, 0).TunnelKey.Text, "the-real-key");
}

TEST(PosixKeyFile, ADamagedKeyFileIsAClearError) {
  TempFolder folder;
  const std::string stored = ProtectTunnelKey("k", folder.Path());
  WriteRawFile(KeyFileIn(folder.Path()), "short");
  for (const auto& attempt : std::vector<std::function<void()>>{[&] { ProtectTunnelKey("k", folder.Path()); },
                                                                [&] { UnprotectTunnelKey(stored, folder.Path()); }}) {
    try {
      attempt();
      ADD_FAILURE() << "a damaged key file was used";
    } catch (const std::runtime_error& error) {
      EXPECT_THAT(error.what(), HasSubstr(KeyFileIn(folder.Path()).string()));
      EXPECT_THAT(error.what(), HasSubstr("damaged"));
    }
  }
  EXPECT_EQ(ReadRawFile(KeyFileIn(folder.Path())), "short");  // never replaced: old values may need it
}

// A snapshot is the file at one moment: later writes to the file do not show, and it is never written.
TEST(PosixIniSnapshot, KeepsWhatItReadAndRefusesWrites) {
  TempFolder folder;
  const std::filesystem::path file = folder / "settings.cfg";
  WriteRawFile(file, "[A]\r\nk=1\r\n");
  const auto ini = OpenIniFile(file);
  const auto snapshot = ini->Snapshot();
  ini->WriteString("A", "k", "2");
  EXPECT_EQ(ini->ReadString("A", "k", ""), "2");
  EXPECT_EQ(snapshot->ReadString("A", "k", ""), "1");
  EXPECT_THROW(snapshot->WriteString("A", "k", "3"), IniFileError);
  EXPECT_EQ(ini->ReadString("A", "k", ""), "2");
}

// A load of many tunnels reads the file once, not once per value (which made it quadratic).
TEST(PosixIniSnapshot, ManyTunnelsAreReadFromOneReadOfTheFile) {
  TempFolder folder;
  const fs::path file = folder / "settings.cfg";
  std::string text = "[Connections]\n";
  constexpr int kTunnels = 300;
  for (int n = 0; n < kTunnels; ++n)
    text += ConnectionKeyName(n, "Tunnel") + "=\n" + ConnectionKeyName(n, "ComPort") + "=" + std::to_string(n) + "\n";
  WriteRawFile(file, text);
  const auto ini = OpenIniFile(file);

  const size_t before = posix::WholeFileReads();
  const auto snapshot = ini->Snapshot();
  int loaded = 0;
  for (; TunnelSaved(*snapshot, loaded); ++loaded)
    EXPECT_EQ(ReadTunnelSettings(*snapshot, loaded).ComportPairIdHint, loaded);
  EXPECT_EQ(loaded, kTunnels);
  EXPECT_EQ(posix::WholeFileReads() - before, 1u);
}

// Two programs changing one settings file: the second waits for the first, and gives up with a clear
// error when the first keeps it too long. (Each take opens the lock file anew, as another program does.)
TEST(PosixSettingsLock, TheSecondWaitsForTheFirstAndGivesUpClearly) {
  TempFolder folder;
  const fs::path file = folder / "settings.cfg";
  auto first = LockSettingsFile(file, std::chrono::milliseconds(0));
  try {
    LockSettingsFile(file, std::chrono::milliseconds(50));
    FAIL() << "taken twice";
  } catch (const ESettingsBusy& error) {
    EXPECT_THAT(error.what(), ::testing::HasSubstr("is being changed by another program"));
  }
  std::thread release([&first] { first.reset(); });
  EXPECT_NE(LockSettingsFile(file, std::chrono::seconds(30)), nullptr);
  release.join();
}

}  // namespace
}  // namespace orv
