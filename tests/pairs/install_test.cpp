// Installing and removing pairs through a fake launcher, and the helpers they use.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "base/install_layout.h"
#include "base/text_codec.h"
#include "pair_fakes.h"
#include "pairs/c0c.h"
#include "pairs/c0c_install_dir.h"
#include "pairs/param_text.h"
#include "support/test_support.h"

namespace orv {
namespace {

using test::BusDevice;
using test::PortDevice;
namespace fs = std::filesystem;

// The three records of pair n as the inventory lists them: the bus device, the CNCA port with the
// visible COM name, and the CNCB port named "-". For example, n=2 and "COM7" give CNCA2 as COM7,
// and ComHidden is later expected to be "CNCB2".
std::vector<DeviceRecord> PairDevices(uint32_t n, const std::string& comName) {
  return {BusDevice(n), PortDevice("CNCA" + std::to_string(n), comName), PortDevice("CNCB" + std::to_string(n), "-")};
}

// What com0com's setup utility prints when it installed the first pair of `devices`.
std::string SetupOutputNaming(const std::vector<DeviceRecord>& devices) {
  // Takes the first device whose location starts with CNCA, and its number is the rest of the
  // location. Location "CNCA5" with port COM9 gives the lines "CNCA5 PortName=COM9" and "CNCB5
  // PortName=-,...". A port without a name prints "COM#".
  for (const DeviceRecord& device : devices) {
    if (device.location && device.location->starts_with("CNCA")) {
      const std::string number = device.location->substr(4);
      return "       CNCA" + number + " PortName=" + device.portName.value_or("COM#") + "\r\n       CNCB" + number +
             " PortName=-,ExclusiveMode=yes,ri=ropen\r\n";
    }
  }
  // With no CNCA device the printed text names no pair, which lets a test have the installer
  // finish without naming one.
  return "Setup output\r\n";
}

// Every test starts with pairs 0 (COM3) and 1 (COM4) in the inventory. services bundles the
// fixture's fakes by pointer, with a callback that counts message dispatches during a wait.
class PairInstallTest : public ::testing::Test {
 protected:
  // files is built from root's path, so root must stay declared before files, because members are
  // built in declaration order.
  PairInstallTest() : files(root.path()) {
    devices.SetDevices({});
    devices.AddDevices(PairDevices(0, "COM3"));
    devices.AddDevices(PairDevices(1, "COM4"));
    services = PairServices{&devices, &registry, &starter, &files, [this] { ++dispatches; }};
  }

  // Plays pairinst: the output file named in the parameters gets what the setup utility prints for the
  // first pair of `newDevices` (or `printed` when given), then `newDevices` appear.
  void InstallerAdds(std::vector<DeviceRecord> newDevices, bool writesOutput = true,
                     std::optional<std::string> printed = std::nullopt) {
    // By default the output names the first pair of newDevices. Callers pass their own text to
    // name some other pair, or none.
    if (!printed) printed = SetupOutputNaming(newDevices);
    // The lambda copies its captures because it runs later, when the handler starts the installer
    // inside addPair. The parameters must be exactly "1" and the output path.
    starter.onStart = [this, newDevices, writesOutput, printed](const test::StartCall& call) {
      const std::vector<std::string> arguments = SplitParameterText(call.parameters);
      ASSERT_EQ(arguments.size(), 2u);
      EXPECT_EQ(arguments[0], "1");
      // Kept so tests can check afterwards where the output file was placed and that it is gone.
      outputSeen = Utf8Path(arguments[1]);
      // The installer creates its output file only where nothing is yet.
      EXPECT_FALSE(fs::exists(fs::symlink_status(outputSeen)));
      if (writesOutput) test::WriteFile(outputSeen, *printed);
      // The new devices appear only after the output is written, so a scan after the installer
      // ends sees both.
      devices.AddDevices(newDevices);
    };
  }

  test::TempDir root;
  test::FakeFileSystem files;
  test::FakeDeviceSource devices;
  test::FakeRegistry registry;
  test::FakeStarter starter;
  PairServices services;
  // Counts calls of the processMessages callback made while a process is waited on.
  int dispatches = 0;
  fs::path outputSeen;
};

TEST_F(PairInstallTest, ReturnsTheNewPairAndKeepsTheOthers) {
  TC0cPortsHandler handler(services);
  InstallerAdds(PairDevices(2, "COM7"));

  const PC0cPair added = handler.addPair();

  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->PairId, 2);
  EXPECT_EQ(added->ComHuman, "COM7");
  EXPECT_EQ(added->ComHidden, "CNCB2");
  ASSERT_EQ(handler.pairList().size(), 3u);
  EXPECT_EQ(handler.findPairByPairId(0)->ComHuman, "COM3");
  EXPECT_EQ(handler.findPairByPairId(1)->ComHuman, "COM4");

  // The starter is not an administrator unless a test says so, hence the elevation verb "runas".
  ASSERT_EQ(starter.calls.size(), 1u);
  EXPECT_EQ(starter.calls[0].verb, "runas");
  EXPECT_EQ(starter.calls[0].program, files.programFolder / kPairInstallerFile);
  // The output path sits in a folder of this installation's own, named "~..." in the temporary folder,
  // arrives whole despite its blanks, and is gone afterwards with its folder.
  EXPECT_EQ(starter.calls[0].parameters, "1 \"" + PathUtf8(outputSeen) + "\"");
  // The path is tempFolder/~XXXX/file: the installation's own folder sits directly in the
  // temporary folder.
  EXPECT_EQ(outputSeen.parent_path().parent_path(), files.tempFolder);
  EXPECT_EQ(PathUtf8(outputSeen.parent_path().filename()).substr(0, 1), "~");
  EXPECT_FALSE(fs::exists(outputSeen));
  // Empty afterwards: the per-installation folder is removed together with the output file.
  EXPECT_TRUE(fs::is_empty(files.tempFolder));
}

TEST_F(PairInstallTest, AnAdministratorStartsTheInstallerWithoutTheElevationVerb) {
  starter.administrator = true;
  TC0cPortsHandler handler(services);
  InstallerAdds(PairDevices(2, "COM7"));
  ASSERT_NE(handler.addPair(), nullptr);
  EXPECT_EQ(starter.calls.at(0).verb, "");
}

// Another installation running at the same time adds its pair first in inventory order: the pair the
// utility's output names is the one returned, never the other's.
TEST_F(PairInstallTest, ThePairTheOutputNamesIsReturnedNotOneThatAppearedMeanwhile) {
  TC0cPortsHandler handler(services);
  // Pair 3 is listed before pair 5, so taking the first new pair in inventory order would return
  // the other installation's pair; the output names pair 5.
  std::vector<DeviceRecord> added = PairDevices(3, "COM8");  // the other installation's
  const std::vector<DeviceRecord> own = PairDevices(5, "COM9");
  added.insert(added.end(), own.begin(), own.end());
  InstallerAdds(added, true, SetupOutputNaming(own));

  const PC0cPair result = handler.addPair();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->PairId, 5);
  EXPECT_EQ(result->ComHuman, "COM9");
  // The other installation's pair still enters the inventory; it is only not the result.
  EXPECT_NE(handler.findPairByPairId(3), nullptr);
  EXPECT_TRUE(handler.installFailure().empty());
}

// The output names pair 7 but no devices appear: the number and "CNCB7" come from the text, and
// ComHuman stays empty with no device to read it from.
TEST_F(PairInstallTest, ANamedPairWhoseDevicesAreNotThereYetIsStillTheTunnels) {
  TC0cPortsHandler handler(services);
  InstallerAdds({}, true, "       CNCA7 PortName=COM#\r\n");
  const PC0cPair result = handler.addPair();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->PairId, 7);
  EXPECT_EQ(result->ComHidden, "CNCB7");
  EXPECT_EQ(result->ComHuman, "");
}

// Without a named pair nothing is taken, and the installer's exit code says why.
TEST_F(PairInstallTest, NoNamedPairGivesNothingAndTheReason) {
  // Each row gives the installer's exit code (nullopt when none could be read), what it printed,
  // and a piece of installFailure. For example, code kPairinstSetupUtilityFailed with "setupc: no
  // free pair\n" must show "(it said: setupc: no free pair)" without the line break. Unknown code
  // 9 is shown as its number.
  const struct {
    std::optional<uint32_t> exitCode;
    std::string printed;
    std::string reason;
  } cases[] = {
      {kPairinstNoSetupUtility, "", "setup utility was not found"},
      {kPairinstSetupUtilityFailed, "setupc: no free pair\n", "setup utility failed (it said: setupc: no free pair)"},
      {kPairinstNoOutputFile, "", "could not create its output file"},
      {kPairinstInstalled, "nothing useful", "named no new pair"},
      {9, "", "exit code 9"},
      {std::nullopt, "", "named no new pair"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    TC0cPortsHandler handler(services);
    starter.exitCode = c.exitCode;
    InstallerAdds(PairDevices(2, "COM7"), true, c.printed);  // a pair appears, but it is not named
    EXPECT_EQ(handler.addPair(), nullptr);
    EXPECT_NE(handler.installFailure().find(c.reason), std::string::npos) << handler.installFailure();
    // Empties the inventory so the next row's handler does not start with this row's pair 2
    // already present.
    devices.SetDevices({});
  }
}

struct NamedCase {
  const char* output;
  std::optional<int32_t> pair;
};

// The number is read from a line that, after blanks or a tab, starts with "CNCA" and digits ending
// the word; a CNCB line before it is ignored, and a last line without a break still counts. No
// pair is named for "CNCA" without digits, "CNCA3x", CNCA after other words, or a number too large
// for int32_t.
TEST(SetupOutput, NamesTheInstalledPair) {
  const NamedCase cases[] = {
      {"       CNCA0 PortName=COM#\r\n       CNCB0 PortName=-\r\n", 0},
      {"ComDB: COM3 - logged as \"in use\"\n\tCNCA12 PortName=COM3\n", 12},
      {"CNCB4 PortName=-\nCNCA5 PortName=COM#", 5},
      {"CNCA PortName=COM#\n", std::nullopt},
      {"CNCA3x PortName=COM#\n", std::nullopt},
      {"  not CNCA3 at the start\n", std::nullopt},
      {"CNCA9999999999 PortName=COM#\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const NamedCase& c : cases) EXPECT_EQ(InstalledPairOfSetupOutput(c.output), c.pair) << c.output;
}

// A cancelled elevation (code 1223) reaches the caller as EOSError with its code and text
// unchanged. The inventory is not rescanned, and the handler keeps the very same pair objects.
TEST_F(PairInstallTest, ADeclinedElevationReachesTheCallerAndLeavesTheInventory) {
  TC0cPortsHandler handler(services);
  const PC0cPair before = handler.findPairByPairId(1);
  const int scansBefore = devices.setsBuilt.load();
  starter.declineWith = EOSError(1223, "The operation was canceled by the user.");

  try {
    handler.addPair();
    FAIL() << "no error";
  } catch (const EOSError& error) {
    EXPECT_EQ(error.Code(), 1223u);
    EXPECT_STREQ(error.what(), "The operation was canceled by the user.");
  }
  EXPECT_EQ(devices.setsBuilt.load(), scansBefore);  // not rescanned
  ASSERT_EQ(handler.pairList().size(), 2u);
  // Pointer equality: the same shared pair object, not a copy with equal values.
  EXPECT_EQ(handler.findPairByPairId(1), before);
  EXPECT_EQ(before->ComHuman, "COM4");
}

// A pair that appears without being named may be another installation's: it is not taken.
// An installer that is not there (a broken installation, a program copied away from its tools) is
// reported with the place it was looked for, and the installation's temporary folder is gone.
TEST_F(PairInstallTest, AMissingInstallerIsNamedWithItsPath) {
  TC0cPortsHandler handler(services);
  starter.declineWith = EOSError(2, "No such file or directory");
  try {
    handler.addPair();
    FAIL() << "no error";
  } catch (const EOSError& error) {
    EXPECT_EQ(error.Code(), 2u);
    EXPECT_NE(std::string(error.what()).find(PathUtf8(files.programFolder / kPairInstallerFile) + " was not found"),
              std::string::npos)
        << error.what();
  }
  EXPECT_TRUE(fs::is_empty(files.tempFolder));
}

// Pair 2 appears but is not taken without an output to name it; the inventory is still rescanned,
// so pair 2 is listed.
TEST_F(PairInstallTest, WithoutAnOutputFileNoPairIsTaken) {
  TC0cPortsHandler handler(services);
  InstallerAdds(PairDevices(2, "COM7"), /*writesOutput=*/false);
  EXPECT_EQ(handler.addPair(), nullptr);
  EXPECT_FALSE(handler.installFailure().empty());
  EXPECT_NE(handler.findPairByPairId(2), nullptr);
}

// The inventory changes under the install; addPair returns null but the list afterwards is the
// fresh one, a single pair renamed COM44.
TEST_F(PairInstallTest, NoNewPairGivesNothingButAFreshInventory) {
  TC0cPortsHandler handler(services);
  InstallerAdds({});
  devices.SetDevices(PairDevices(1, "COM44"));  // meanwhile pair 0 went away and pair 1 was renamed
  EXPECT_EQ(handler.addPair(), nullptr);
  ASSERT_EQ(handler.pairList().size(), 1u);
  EXPECT_EQ(handler.pairList()[0]->ComHuman, "COM44");
  EXPECT_FALSE(fs::exists(outputSeen));
}

// Without a process handle addPair does not wait. waitFails would make any wait throw, and
// processesOpen of 0 shows no handle was left open.
TEST_F(PairInstallTest, NoProcessHandleMeansNoWait) {
  starter.noProcessHandle = true;
  starter.waitFails = true;  // would throw if waited on
  TC0cPortsHandler handler(services);
  InstallerAdds(PairDevices(2, "COM7"));
  ASSERT_NE(handler.addPair(), nullptr);
  EXPECT_EQ(starter.processesOpen.load(), 0);
}

// An existing file, a folder and a dangling link are each skipped and left as they were. Where
// links can be made, the names tried are ~1234, ~1235, ~1236 and the free ~1237, four candidates.
// Where links cannot be made, ~1236 is free, so there are three.
TEST_F(PairInstallTest, ExistingTempNamesAreSkippedAndKept) {
  test::ManualClock clock(0x1233);  // first candidate: ~1234.TMP
  test::WriteFile(files.tempFolder / "~1234.TMP", "someone else's");
  fs::create_directory(files.tempFolder / "~1235.TMP");
  // A link that leads nowhere is taken too (where this system makes links).
  std::error_code noLinks;
  fs::create_symlink(files.tempFolder / "nowhere", files.tempFolder / "~1236.TMP", noLinks);
  const fs::path expected = files.tempFolder / (noLinks ? "~1236.TMP" : "~1237.TMP");
  TC0cPortsHandler handler(services);
  InstallerAdds(PairDevices(2, "COM7"));

  ASSERT_NE(handler.addPair(), nullptr);

  EXPECT_EQ(outputSeen.parent_path(), expected);
  EXPECT_EQ(files.candidates.size(), noLinks ? 3u : 4u);
  EXPECT_EQ(test::ReadFile(files.tempFolder / "~1234.TMP"), "someone else's");
  EXPECT_TRUE(fs::is_directory(files.tempFolder / "~1235.TMP"));
  // The link's target is not created: the name was skipped, not written through.
  EXPECT_FALSE(fs::exists(files.tempFolder / "nowhere"));
}

// From 0xFFFE the first candidate is ~FFFF.TMP, which is taken; the next number would wrap to 0,
// which is not used, so ~1.TMP is the second and last candidate.
TEST_F(PairInstallTest, TempNamesWrapPastTheLastNumberWithoutUsingZero) {
  test::ManualClock clock(0xFFFE);  // first candidate: the last number, ~FFFF.TMP
  test::WriteFile(files.tempFolder / "~FFFF.TMP", "");
  EXPECT_EQ(makeTempFileName(services), files.tempFolder / "~1.TMP");
  ASSERT_EQ(files.candidates.size(), 2u);
}

// A file system whose every candidate is the same existing file.
class AllTakenFileSystem : public test::FakeFileSystem {
 public:
  using FakeFileSystem::FakeFileSystem;
  // Every number maps to the same name, which the test makes exist, so no candidate is ever free;
  // the numbers asked for are recorded.
  fs::path TempFileCandidate(const fs::path& folder, std::string_view, uint16_t unique) override {
    seen.insert(unique);
    return folder / "taken";
  }
  std::set<uint16_t> seen;
};

// The lookup throws runtime_error. 0xFFFF distinct values with no 0 among them means every nonzero
// 16-bit number, 1 through 0xFFFF, was asked for.
TEST_F(PairInstallTest, TempNamesGiveUpOnceEveryNumberWasTriedOnce) {
  AllTakenFileSystem taken(root.path() / "other");
  test::WriteFile(taken.tempFolder / "taken", "");
  services.files = &taken;
  EXPECT_THROW(makeTempFileName(services), std::runtime_error);
  EXPECT_EQ(taken.seen.size(), 0xFFFFu);
  EXPECT_FALSE(taken.seen.contains(0));
}

// Each DispatchDue step calls the services callback (two here), Other calls nothing, the platform
// dispatcher is not used, and the process is closed after the wait.
TEST_F(PairInstallTest, TheWaitKeepsTheCallersLoopAliveAndClosesTheProcess) {
  starter.waitScript = {ProcessWait::DispatchDue, ProcessWait::Other, ProcessWait::DispatchDue};
  runElevatedAndWait(services, nullptr, files.programFolder / "x", "");
  EXPECT_EQ(dispatches, 2);
  EXPECT_EQ(starter.platformDispatches, 0);
  EXPECT_EQ(starter.processesOpen.load(), 0);
}

// With no callback given, the platform's own message processing runs for each DispatchDue.
TEST_F(PairInstallTest, WithoutACallbackThePlatformProcessesTheMessages) {
  services.processMessages = nullptr;
  starter.waitScript = {ProcessWait::DispatchDue};
  runElevatedAndWait(services, nullptr, files.programFolder / "x", "");
  EXPECT_EQ(starter.platformDispatches, 1);
}

// A failing wait throws EOSError, and the process handle is still closed.
TEST_F(PairInstallTest, AFailedWaitRaisesAndClosesTheProcess) {
  starter.waitScript = {ProcessWait::DispatchDue};
  starter.waitFails = true;
  EXPECT_THROW(runElevatedAndWait(services, nullptr, files.programFolder / "x", ""), EOSError);
  EXPECT_EQ(starter.processesOpen.load(), 0);
}

// Removal: where setupc is looked for, and what it is told.
class PairRemovalTest : public PairInstallTest {
 protected:
  // An empty file named kSetupUtilityFile is enough for the lookup to find the utility.
  fs::path MakeSetupc(const fs::path& folder) {
    test::WriteFile(folder / kSetupUtilityFile, "");
    return folder / kSetupUtilityFile;
  }
};

// The folder comes from the Install_Dir value, and each removal starts the utility elevated with
// "remove" and the pair number. keysOpen of 0 shows every registry key opened was closed.
TEST_F(PairRemovalTest, RemovesThePairNumberGivenThroughTheRegisteredUtility) {
  const fs::path program = MakeSetupc(root.path() / "com0com folder");
  registry.keys[kCom0comKey][kCom0comValue] = PathUtf8(root.path() / "com0com folder");
  for (const int32_t pairId : {0, 12}) {
    TC0cPortsHandler::UninstallPair(services, pairId);
  }
  ASSERT_EQ(starter.calls.size(), 2u);
  EXPECT_EQ(starter.calls[0].program, program);
  EXPECT_EQ(starter.calls[0].parameters, "remove 0");
  EXPECT_EQ(starter.calls[1].parameters, "remove 12");
  EXPECT_EQ(starter.calls[0].verb, "runas");
  EXPECT_EQ(registry.keysOpen, 0);
}

// The registered folder ends in "/", and the program path joins it with no second separator.
TEST_F(PairRemovalTest, AFolderWithATrailingSeparatorGetsNoSecondOne) {
  const fs::path program = MakeSetupc(root.path() / "com0com");
  registry.keys[kCom0comUninstallKey][kCom0comUninstallValue] = PathUtf8(root.path() / "com0com") + "/";
  TC0cPortsHandler::UninstallPair(services, 3);
  ASSERT_EQ(starter.calls.size(), 1u);
  EXPECT_EQ(PathUtf8(starter.calls[0].program), PathUtf8(root.path() / "com0com") + "/" + kSetupUtilityFile);
  EXPECT_EQ(starter.calls[0].parameters, "remove 3");
}

// With no registry entries the lookup falls back to the "driver" folder beside the program.
TEST_F(PairRemovalTest, WithoutRegistryEntriesTheDriverFolderBesideTheProgramIsUsed) {
  const fs::path program = MakeSetupc(files.programFolder / "driver");
  TC0cPortsHandler::UninstallPair(services, 4);
  ASSERT_EQ(starter.calls.size(), 1u);
  EXPECT_EQ(starter.calls[0].program, program);
  EXPECT_EQ(starter.calls[0].parameters, "remove 4");
}

// Both times EPairNotRemoved is thrown before anything is started.
TEST_F(PairRemovalTest, NothingFoundIsReportedAndNothingRuns) {
  // no registry entry, no driver folder
  EXPECT_THROW(TC0cPortsHandler::UninstallPair(services, 4), EPairNotRemoved);
  fs::create_directories(files.programFolder / "driver");
  // a driver folder without setupc
  EXPECT_THROW(TC0cPortsHandler::UninstallPair(services, 4), EPairNotRemoved);
  EXPECT_TRUE(starter.calls.empty());
}

// A registered folder is used even without the utility in it, or when it no longer exists. The
// driver folder, which does hold the utility, is then not tried.
TEST_F(PairRemovalTest, ARegisteredFolderWinsEvenWithoutTheUtility) {
  MakeSetupc(files.programFolder / "driver");
  fs::create_directories(root.path() / "com0com");
  registry.keys[kCom0comKey][kCom0comValue] = PathUtf8(root.path() / "com0com");
  EXPECT_THROW(TC0cPortsHandler::UninstallPair(services, 4), EPairNotRemoved);
  registry.keys[kCom0comKey][kCom0comValue] = PathUtf8(root.path() / "deleted folder");
  EXPECT_THROW(TC0cPortsHandler::UninstallPair(services, 4), EPairNotRemoved);
  EXPECT_TRUE(starter.calls.empty());
}

// Exit code 1 gives the exact message naming the pair and the code.
TEST_F(PairRemovalTest, AFailingUtilityIsReportedWithItsExitCode) {
  MakeSetupc(files.programFolder / "driver");
  starter.exitCode = 1;
  try {
    TC0cPortsHandler::UninstallPair(services, 4);
    FAIL() << "no error";
  } catch (const EPairNotRemoved& error) {
    EXPECT_STREQ(error.what(), "the port pair 4 was not removed: the setup utility ended with exit code 1");
  }
  starter.exitCode = std::nullopt;  // no code to read: taken as done, as the shell may give none
  TC0cPortsHandler::UninstallPair(services, 4);
}

// The error from starting the utility reaches the caller as EOSError.
TEST_F(PairRemovalTest, AFailedStartReachesTheCaller) {
  MakeSetupc(files.programFolder / "driver");
  starter.declineWith = EOSError(2, "The system cannot find the file specified.");
  EXPECT_THROW(TC0cPortsHandler::UninstallPair(services, 4), EOSError);
}

// failOpen and failRead name a key whose open or read fails. opened lists the open attempts in
// order, each as "64 key" or "32 key" for its registry view.
struct LookupCase {
  const char* name = "";
  test::FakeRegistry::KeyMap keys = {};    // 64-bit view
  test::FakeRegistry::KeyMap keys32 = {};  // 32-bit view
  std::string failOpen = {};
  std::string failRead = {};
  std::string expected = {};
  std::vector<std::string> opened = {};
};

void PrintTo(const LookupCase& c, std::ostream* out) { *out << c.name; }

// The texts the registry records in opened, per view and key.
const std::string k64 = std::string("64 ") + kCom0comKey;
const std::string k32 = std::string("32 ") + kCom0comKey;
const std::string u64 = std::string("64 ") + kCom0comUninstallKey;
const std::string u32 = std::string("32 ") + kCom0comUninstallKey;

// Each record is read in the 64-bit view, then in the 32-bit one; "Install_Dir" in either view comes
// before "InstallLocation". Without 32-bit entries the results are those of a lookup without views.
const LookupCase kLookupCases[] = {
    {.name = "InstallDir",
     .keys = {{kCom0comKey, {{kCom0comValue, "C:\\Program Files\\com0com"}}}},
     .expected = "C:\\Program Files\\com0com",
     .opened = {k64}},
    {.name = "InstallDirBeforeInstallLocation",
     .keys = {{kCom0comKey, {{kCom0comValue, "A"}}}, {kCom0comUninstallKey, {{kCom0comUninstallValue, "B"}}}},
     .expected = "A",
     .opened = {k64}},
    {.name = "EmptyInstallDirFallsBackToInstallLocation",
     .keys = {{kCom0comKey, {{kCom0comValue, ""}}}, {kCom0comUninstallKey, {{kCom0comUninstallValue, "B"}}}},
     .expected = "B",
     .opened = {k64, k32, u64}},
    {.name = "MissingValueFallsBackToInstallLocation",
     .keys = {{kCom0comKey, {{"Other", "x"}}}, {kCom0comUninstallKey, {{kCom0comUninstallValue, "B"}}}},
     .expected = "B",
     .opened = {k64, k32, u64}},
    {.name = "OnlyTheUninstallKey",
     .keys = {{kCom0comUninstallKey, {{kCom0comUninstallValue, "B"}}}},
     .expected = "B",
     .opened = {k64, k32, u64}},
    {.name = "Nothing", .expected = "", .opened = {k64, k32, u64, u32}},
    {.name = "AnErrorOpeningEndsTheLookup",
     .keys = {{kCom0comUninstallKey, {{kCom0comUninstallValue, "B"}}}},
     .failOpen = kCom0comKey,
     .expected = "",
     .opened = {k64}},
    {.name = "AnErrorReadingEndsTheLookup",
     .keys = {{kCom0comKey, {{kCom0comValue, "A"}}}, {kCom0comUninstallKey, {{kCom0comUninstallValue, "B"}}}},
     .failRead = kCom0comKey,
     .expected = "",
     .opened = {k64}},
    {.name = "AnErrorInTheSecondKey",
     .keys = {{kCom0comKey, {{kCom0comValue, ""}}}, {kCom0comUninstallKey, {}}},
     .failRead = kCom0comUninstallKey,
     .expected = "",
     .opened = {k64, k32, u64}},
    {.name = "The64BitViewWins",
     .keys = {{kCom0comKey, {{kCom0comValue, "A64"}}}},
     .keys32 = {{kCom0comKey, {{kCom0comValue, "A32"}}}},
     .expected = "A64",
     .opened = {k64}},
    {.name = "OnlyThe32BitView",
     .keys32 = {{kCom0comKey, {{kCom0comValue, "A32"}}}, {kCom0comUninstallKey, {{kCom0comUninstallValue, "B32"}}}},
     .expected = "A32",
     .opened = {k64, k32}},
    {.name = "AnEmptyValueIn64BitViewFallsBackTo32",
     .keys = {{kCom0comKey, {{kCom0comValue, ""}}}},
     .keys32 = {{kCom0comKey, {{kCom0comValue, "A32"}}}},
     .expected = "A32",
     .opened = {k64, k32}},
    {.name = "InstallDirIn32BitViewBeforeInstallLocationIn64",
     .keys = {{kCom0comUninstallKey, {{kCom0comUninstallValue, "B64"}}}},
     .keys32 = {{kCom0comKey, {{kCom0comValue, "A32"}}}},
     .expected = "A32",
     .opened = {k64, k32}},
    {.name = "InstallLocationOnlyIn32BitView",
     .keys32 = {{kCom0comUninstallKey, {{kCom0comUninstallValue, "B32"}}}},
     .expected = "B32",
     .opened = {k64, k32, u64, u32}},
};

class InstallDirLookup : public ::testing::TestWithParam<LookupCase> {};

// For EmptyInstallDirFallsBackToInstallLocation: the 64-bit Install_Dir is empty and the 32-bit
// view has no key, so the uninstall key is tried next. Its 64-bit view gives "B", and the 32-bit
// uninstall key is never opened.
TEST_P(InstallDirLookup, ReadsTheRegistry) {
  test::FakeRegistry registry;
  registry.keys = GetParam().keys;
  registry.keys32 = GetParam().keys32;
  registry.failOpen = GetParam().failOpen;
  registry.failRead = GetParam().failRead;
  EXPECT_EQ(PathUtf8(com0comInstallDir(registry)), GetParam().expected);
  EXPECT_EQ(registry.opened, GetParam().opened);
  EXPECT_EQ(registry.keysOpen, 0);
}

INSTANTIATE_TEST_SUITE_P(Registry, InstallDirLookup, ::testing::ValuesIn(kLookupCases), test::ByCaseName());

// Where a program finds pairinst and the other pair tools: beside it in a build folder (and in a Windows
// installation), else in the installed tools' folder, else beside it again, where the failure names it.
TEST(PairToolsFolder, BesideTheProgramThenTheInstalledFolder) {
  test::TempDir root("orv tools");
  const fs::path bin = root.path() / "usr" / "bin";
  // The installed tools' folder, reached from the program's folder by kPairToolsFromProgram.
  const fs::path installed = (bin / Utf8Path(kPairToolsFromProgram)).lexically_normal();
  fs::create_directories(bin);
  EXPECT_EQ(PairToolsFolder(bin), bin) << "neither: the program's own folder";
  // With ".", the installed folder is the program's own folder, so there is nothing more to tell
  // apart.
  if (kPairToolsFromProgram == ".") return;  // installed side by side (Windows)

  fs::create_directories(installed);
  EXPECT_EQ(PairToolsFolder(bin), installed) << "an installation";

  // An installer file beside the program marks a build folder, which wins over the installed
  // folder.
  std::ofstream(bin / kPairInstallerFile) << "";
  EXPECT_EQ(PairToolsFolder(bin), bin) << "a build folder: the tools beside the program win";
}

}  // namespace
}  // namespace orv
