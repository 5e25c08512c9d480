// On Linux, for real: pairinst installs a pair through our setup utility into a fresh pair registry,
// the inventory sees it as com0com's devices would show it, addPair returns the next one and
// UninstallPair removes them. Everything lives under a temporary XDG_DATA_HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os_test_support.h"
#include "pair_fakes.h"
#include "pairinst/captured_run.h"
#include "pairs/c0c.h"
#include "platform/posix/pair_emulation/pair_registry.h"
#include "platform/posix/pair_emulation/registry_standin.h"
#include "platform/posix/pair_services_posix.h"
#include "support/test_support.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

// The program's folder is where the test put pairinst; temporary names go to a folder of the test's.
class TestFolders : public PosixPairFileSystem {
 public:
  TestFolders(fs::path program, fs::path temp) : program_(std::move(program)), temp_(std::move(temp)) {}
  fs::path ProgramFolder() override { return program_; }
  fs::path TempFolder() override { return temp_; }

 private:
  fs::path program_;
  fs::path temp_;
};

std::vector<std::string> Inventory(const PairServices& services) {
  TC0cPortsHandler handler(services);
  std::vector<std::string> pairs;
  for (const auto& pair : handler.pairList())
    pairs.push_back(std::to_string(pair->PairId) + " " + pair->ComHuman + " " + pair->ComHidden);
  return pairs;
}

class LinuxPairsTest : public ::testing::Test {
 protected:
  LinuxPairsTest()
      : programFolder(root.path() / "program dir"),
        setupFolder(root.path() / "setup dir"),
        tempFolder(root.path() / "temp dir"),
        record(setupFolder, root.path() / "data home"),
        folders(programFolder, tempFolder),
        services(PlatformPairServices()) {
    for (const fs::path& folder : {programFolder, setupFolder, tempFolder}) fs::create_directories(folder);
    fs::copy_file(ORV_PAIRINST, programFolder / kPairInstallerFile);
    fs::copy_file(ORV_SETUPC, setupFolder / kSetupUtilityFile);
    services.files = &folders;
  }

  test::TempDir root{"orv linux pairs"};
  fs::path programFolder;
  fs::path setupFolder;
  fs::path tempFolder;
  test::ScopedCom0comRecord record;
  TestFolders folders;
  PairServices services;
};

TEST_F(LinuxPairsTest, InstallListAddAndRemoveForReal) {
  ASSERT_TRUE(Inventory(services).empty());

  // pairinst by itself, as the elevated step would run it.
  const fs::path output = root.path() / "out dir" / "~1.TMP";
  fs::create_directories(output.parent_path());
  const CapturedRun run =
      SystemCapturedRunner().Run(programFolder / kPairInstallerFile, "1 \"" + PathUtf8(output) + "\"", root.path());
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.output, "");
  EXPECT_NE(test::ReadFile(output).find("CNCA0"), std::string::npos) << test::ReadFile(output);

  // A new handler sees the pair with its A-side name and B-side device name.
  EXPECT_EQ(Inventory(services), (std::vector<std::string>{"0 COM1 CNCB0"}));

  // addPair runs pairinst from the program's folder and returns the pair it made.
  TC0cPortsHandler handler(services);
  const PC0cPair added = handler.addPair();
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->PairId, 1);
  EXPECT_EQ(added->ComHuman, "COM2");
  EXPECT_EQ(added->ComHidden, "CNCB1");
  EXPECT_TRUE(fs::is_empty(tempFolder));  // the installer's output file was removed
  ASSERT_TRUE(FindPair(1).has_value());
  EXPECT_EQ(FindPair(1)->aSideName, "COM2");

  TC0cPortsHandler::UninstallPair(services, 1);
  EXPECT_EQ(Inventory(services), (std::vector<std::string>{"0 COM1 CNCB0"}));
  TC0cPortsHandler::UninstallPair(services, 0);
  EXPECT_TRUE(Inventory(services).empty());
  EXPECT_TRUE(ListPairs().empty());
}

TEST_F(LinuxPairsTest, RemovalFallsBackToTheDriverFolderBesideTheProgram) {
  WriteRegistryStandInValue(kCom0comKey, kCom0comValue, "");
  fs::create_directories(programFolder / "driver");
  fs::copy_file(ORV_SETUPC, programFolder / "driver" / kSetupUtilityFile);
  const PosixPairRecord pair = InstallPair();

  TC0cPortsHandler::UninstallPair(services, pair.pairNumber);
  EXPECT_FALSE(FindPair(pair.pairNumber).has_value());
}

// The installer's output goes to a folder only this user can use, never a shared one such as /tmp.
TEST_F(LinuxPairsTest, TemporaryNamesLieInAPrivateFolderOfTheUsers) {
  PosixPairFileSystem platform;
  const fs::path folder = platform.TempFolder();
  EXPECT_EQ(folder.parent_path(), PairRegistryDir());
  struct stat info {};
  ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(info.st_uid, ::geteuid());

  // A folder at that place that others may use is refused, not used.
  ::chmod(folder.c_str(), 0777);
  EXPECT_THROW(platform.TempFolder(), std::runtime_error);
  ::chmod(folder.c_str(), 0700);
}

// Without the setup utility the installation names no pair and says why; removal says the pair stayed.
TEST_F(LinuxPairsTest, AMissingSetupUtilityIsReportedForReal) {
  fs::remove(setupFolder / kSetupUtilityFile);
  TC0cPortsHandler handler(services);
  EXPECT_EQ(handler.addPair(), nullptr);
  EXPECT_NE(handler.installFailure().find("setup utility was not found"), std::string::npos)
      << handler.installFailure();
  EXPECT_TRUE(fs::is_empty(tempFolder));
  EXPECT_THROW(TC0cPortsHandler::UninstallPair(services, 0), EPairNotRemoved);
}

struct StandInCase {
  const char* name;
  const char* file;
  const char* key;
  const char* value;
  std::optional<std::string> expected;  // nullopt: the key does not open
};

void PrintTo(const StandInCase& c, std::ostream* out) { *out << c.name; }

const StandInCase kStandInCases[] = {
    {"Plain", "[SOFTWARE\\com0com]\nInstall_Dir=/opt/x\n", "SOFTWARE\\com0com", "Install_Dir", "/opt/x"},
    {"NamesIgnoreCase", "[software\\COM0COM]\r\ninstall_dir=/opt/x\r\n", "SOFTWARE\\com0com", "Install_Dir", "/opt/x"},
    {"ValueKeepsBlanksAndEquals", "[K]\nV=/opt/a b=c \n", "K", "V", "/opt/a b=c "},
    {"ValueOfAnotherKey", "[A]\nV=1\n[B]\nW=2\n", "A", "W", std::nullopt},
    {"MissingKey", "[A]\nV=1\n", "B", "V", std::nullopt},
    {"EmptyFile", "", "A", "V", std::nullopt},
};

class RegistryStandIn : public ::testing::TestWithParam<StandInCase> {};

TEST_P(RegistryStandIn, ReadsValues) {
  test::TempDir root;
  test::WriteFile(root.path() / "registry.ini", GetParam().file);
  RegistryStandInReader registry(root.path() / "registry.ini");
  auto key = registry.OpenLocalMachineKey(GetParam().key);
  if (!key) {
    EXPECT_EQ(GetParam().expected, std::nullopt) << "the key did not open";
    return;
  }
  EXPECT_EQ(key->ReadString(GetParam().value), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Files, RegistryStandIn, ::testing::ValuesIn(kStandInCases), test::ByCaseName());

TEST(RegistryStandInReader, WritingReplacesOneValueAndKeepsTheRest) {
  test::TempDir root;
  test::ScopedCom0comRecord record(root.path() / "first", root.path() / "data");
  WriteRegistryStandInValue("Other", "Kept", "yes");
  WriteRegistryStandInValue(kCom0comKey, kCom0comValue, PathUtf8(root.path() / "second dir"));
  RegistryStandInReader registry;
  EXPECT_EQ(com0comInstallDir(registry), root.path() / "second dir");
  EXPECT_EQ(registry.OpenLocalMachineKey("Other")->ReadString("Kept"), "yes");
  EXPECT_EQ(RegistryStandInFile(), root.path() / "data" / "Lindqvo" / "OrvalisTunnel" / "registry.ini");
}

TEST(RegistryStandInReader, AnImplausiblyLargeFileIsAnAccessError) {
  test::TempDir root;
  test::WriteFile(root.path() / "registry.ini", "[K]\nV=" + std::string(100 * 1024, 'x') + "\n");
  RegistryStandInReader registry(root.path() / "registry.ini");
  EXPECT_THROW(registry.OpenLocalMachineKey("K"), std::runtime_error);
}

}  // namespace
}  // namespace orv
