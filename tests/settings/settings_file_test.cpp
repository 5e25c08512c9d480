// The settings file as the system uses it: the tunnels of section Connections, the firewall rule of
// sections General and ExceptionList, the relay settings, and where the file lives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "settings/config_file.h"
#include "settings/connections_section.h"
#include "settings/general_settings.h"
#include "settings/key_protector.h"
#include "settings/relay_settings.h"
#include "support/test_support.h"
#include "tests/settings/config_test_support.h"

namespace orv {
namespace {

using test::ReadRawFile;
using test::TempFolder;
using test::WriteRawFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;

class SettingsFileTest : public ::testing::Test {
 protected:
  // Opens a new IniFile over the same path on each call.
  std::unique_ptr<IniFile> Open() { return OpenIniFile(file_); }

  TempFolder folder_;
  const std::filesystem::path file_ = folder_ / "settings.cfg";
};

// Two tunnels with a client slot and a COM port slot each, the rule "allow all except" and an
// exception list whose second line was left blank.
TEST_F(SettingsFileTest, TheExampleFileIsWrittenAndReadBackAsDescribed) {
  const std::string imei1 = "356938035643809", imei2 = "490154203237518";
  {
    auto ini = Open();
    // Collects the tunnel values in memory. Nothing reaches the file until Commit.
    ConnectionsSave save(*ini);
    save.WriteTunnelKey(0, TunnelKeyValue{"first-tunnel-key", std::nullopt});
    save.WriteComportPairIdHint(0, 3);
    save.WriteTunnelKey(1, TunnelKeyValue{"second-tunnel-key", std::nullopt});
    save.WriteComportPairIdHint(1, 4);
    save.Commit(*ini);
    TGeneralSettings general(file_);
    // The blank second entry is skipped but keeps its index, so the list is stored as sec0 and
    // sec2.
    general.StoreFirewallRule(true, {imei1, "", imei2}, *ini);
  }

  const auto ini = Open();
  EXPECT_THAT(ini->ReadSection("Connections"),
              ElementsAre("Connection0Tunnel", "Connection0ComPort", "Connection1Tunnel", "Connection1ComPort"));
  EXPECT_EQ(ini->ReadString("General", "AllowAllIMEI", ""), "1");
  EXPECT_THAT(ini->ReadSectionValues("ExceptionList"), ElementsAre(Pair("sec0", imei1), Pair("sec2", imei2)));
  const std::string raw = ReadRawFile(file_);
  EXPECT_THAT(raw, Not(HasSubstr("tunnel-key")));  // keys are never stored in clear
  EXPECT_THAT(raw, Not(HasSubstr("ServPort")));

  ASSERT_TRUE(TunnelSaved(*ini, 0));
  ASSERT_TRUE(TunnelSaved(*ini, 1));
  EXPECT_FALSE(TunnelSaved(*ini, 2));
  const TunnelSettings first = ReadTunnelSettings(*ini, 0);
  EXPECT_EQ(first.TunnelKey.Text, "first-tunnel-key");
  EXPECT_EQ(first.ComportPairIdHint, 3);
  // With no ServPort key in the file, the port hint reads as 509.
  EXPECT_EQ(first.ServerPortNumberHint, 509);
  const TunnelSettings second = ReadTunnelSettings(*ini, 1);
  EXPECT_EQ(second.TunnelKey.Text, "second-tunnel-key");
  EXPECT_EQ(second.ComportPairIdHint, 4);

  const TGeneralSettings general(file_);
  EXPECT_TRUE(general.AllowAllIMEI);
  // Reading back drops the gap: sec0 and sec2 become a two-element list.
  EXPECT_THAT(general.ExceptionList, ElementsAre(imei1, imei2));
}

// A file as an earlier installation left it: keys in clear, hand-edited values.
TEST_F(SettingsFileTest, AFileOfAnEarlierInstallationIsRead) {
  // Tunnel 0 is in clear text. Tunnel 1 has an empty key, a non-numeric ComPort and an explicit
  // ServPort. Tunnel 2 is missing, then tunnel 3 follows.
  WriteRawFile(file_,
               "[Connections]\r\nConnection0Tunnel=legacy-key\r\nConnection0ComPort=3\r\n"
               "Connection1Tunnel=\r\nConnection1ComPort=junk\r\nConnection1ServPort=7000\r\n"
               "Connection3Tunnel=after-a-gap\r\n");
  const auto ini = Open();
  const TunnelSettings legacy = ReadTunnelSettings(*ini, 0);
  EXPECT_EQ(legacy.TunnelKey.Text, "legacy-key");
  EXPECT_EQ(legacy.ComportPairIdHint, 3);

  ASSERT_TRUE(TunnelSaved(*ini, 1));  // an empty key still makes a tunnel
  const TunnelSettings empty = ReadTunnelSettings(*ini, 1);
  EXPECT_EQ(empty.TunnelKey.Text, "");
  // A ComPort value that is not a number reads as -1.
  EXPECT_EQ(empty.ComportPairIdHint, -1);
  EXPECT_EQ(empty.ServerPortNumberHint, 7000);

  EXPECT_FALSE(TunnelSaved(*ini, 2));  // the loader stops here; tunnel 3 is never reached
  const TGeneralSettings general(file_);
  // Contrast with the next test: a missing key in an existing file reads as allow-all, but no file
  // at all reads as false.
  EXPECT_TRUE(general.AllowAllIMEI);  // a file without the key
  EXPECT_THAT(general.ExceptionList, IsEmpty());
}

TEST_F(SettingsFileTest, WithoutAFileTheRuleIsFalseAndTheListEmpty) {
  const TGeneralSettings general(file_);
  EXPECT_FALSE(general.AllowAllIMEI);
  EXPECT_THAT(general.ExceptionList, IsEmpty());
  // Constructing and reading must not create the file.
  EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(SettingsFileTest, TheExceptionListIsStoredTrimmedWithGapsAndReadBackInOrder) {
  TGeneralSettings general(file_);
  auto ini = Open();
  // The file is replaced after `ini` was opened; the store must still drop the old sec1 entry.
  WriteRawFile(file_, "[ExceptionList]\r\nsec0=old\r\nsec1=older\r\n");
  // Entries are trimmed. The empty entry at index 1 and the all-blank entry at index 3 are both
  // skipped, leaving 123 as sec0 and 456 as sec2.
  general.StoreFirewallRule(false, {"  123 ", "", "456", " \t "}, *ini);
  EXPECT_FALSE(general.AllowAllIMEI);
  EXPECT_THAT(general.ExceptionList, ElementsAre("123", "456"));
  // The rule is stored as "0" or "1".
  EXPECT_EQ(ini->ReadString("General", "AllowAllIMEI", ""), "0");
  EXPECT_THAT(ini->ReadSectionValues("ExceptionList"), ElementsAre(Pair("sec0", "123"), Pair("sec2", "456")));

  const TGeneralSettings reread(file_);
  EXPECT_FALSE(reread.AllowAllIMEI);
  EXPECT_THAT(reread.ExceptionList, ElementsAre("123", "456"));

  // An empty list leaves the ExceptionList section with no keys.
  general.StoreFirewallRule(true, {}, *ini);
  EXPECT_THAT(general.ExceptionList, IsEmpty());
  EXPECT_THAT(ini->ReadSection("ExceptionList"), IsEmpty());
  EXPECT_TRUE(TGeneralSettings(file_).AllowAllIMEI);
}

struct ImeiCase {
  const char* name;
  bool allowAll;
  std::vector<std::string> list;
  const char* imei;
  bool allowed;
};

// Lets gtest print a case by its name instead of by its raw bytes.
void PrintTo(const ImeiCase& c, std::ostream* out) { *out << c.name; }

class IsIMEIAllowed : public ::testing::TestWithParam<ImeiCase> {};

TEST_P(IsIMEIAllowed, AppliesTheRule) {
  TempFolder folder;
  const std::filesystem::path file = folder / "settings.cfg";
  TGeneralSettings general(file);
  const auto ini = OpenIniFile(file);
  general.StoreFirewallRule(GetParam().allowAll, GetParam().list, *ini);
  EXPECT_EQ(general.isIMEIAllowed(GetParam().imei), GetParam().allowed);
  // The rule must give the same answer after it is read back from the file.
  EXPECT_EQ(TGeneralSettings(file).isIMEIAllowed(GetParam().imei), GetParam().allowed);  // the same after a reload
}

// With allow-all, the list holds refused IMEIs; otherwise it holds the only allowed ones. Matching
// ignores surrounding blanks and letter case, and compares whole entries only, so 123 does not
// match 1234.
INSTANTIATE_TEST_SUITE_P(BothRules, IsIMEIAllowed,
                         ::testing::Values(ImeiCase{"AllowAllListedIsRefused", true, {"111", "222"}, "222", false},
                                           ImeiCase{"AllowAllUnlistedIsAllowed", true, {"111"}, "333", true},
                                           ImeiCase{"AllowAllBlanksAroundAreIgnored", true, {"111"}, "  111\t", false},
                                           ImeiCase{
                                               "AllowAllEntriesStoredWithBlanksMatch", true, {"  abc  "}, "abc", false},
                                           ImeiCase{"AllowAllLetterCaseIsIgnored", true, {"ImEi-A"}, "imei-a", false},
                                           ImeiCase{"AllowAllPartOfAnEntryIsNoMatch", true, {"1234"}, "123", true},
                                           ImeiCase{"AllowAllEmptyListAllowsEverything", true, {}, "111", true},
                                           ImeiCase{"RefuseAllListedIsAllowed", false, {"111", "222"}, "222", true},
                                           ImeiCase{"RefuseAllUnlistedIsRefused", false, {"111"}, "333", false},
                                           ImeiCase{"RefuseAllBlanksAroundAreIgnored", false, {"111"}, " 111 ", true},
                                           ImeiCase{"RefuseAllLetterCaseIsIgnored", false, {"IMEI-B"}, "imei-b", true},
                                           ImeiCase{"RefuseAllEmptyListRefusesEverything", false, {}, "111", false}),
                         test::ByCaseName());

// A reader on another thread sees the old rule and list or the new ones, never a mixture.
TEST_F(SettingsFileTest, TheRuleIsConsultedSafelyWhileTheDialogStoresIt) {
  TGeneralSettings general(file_);
  auto ini = Open();
  const std::vector<std::string> listA = {"1", "2", "3"}, listB = {"7", "8"};
  general.StoreFirewallRule(true, listA, *ini);
  std::atomic<bool> done{false};
  std::atomic<int> mixtures{0};
  std::thread reader([&] {
    while (!done.load()) {
      // Taking a Snapshot must give the rule and list together. A true rule with listA, or a false
      // rule with listB, are the only states any store produces here.
      const auto rule = general.Snapshot();
      const bool isA = rule.AllowAllIMEI && rule.ExceptionList == listA;
      const bool isB = !rule.AllowAllIMEI && rule.ExceptionList == listB;
      if (!isA && !isB) mixtures.fetch_add(1);
      // Exercises the lookup path concurrently with the stores; its result is not checked.
      general.isIMEIAllowed("7");
    }
  });
  // Odd i stores state A and even i stores state B, so the 20 stores alternate starting with B.
  for (int i = 0; i < 20; ++i) general.StoreFirewallRule(i % 2 != 0, i % 2 != 0 ? listA : listB, *ini);
  done.store(true);
  reader.join();
  EXPECT_EQ(mixtures.load(), 0);
}

// Protects by reversing the text, and fails on call number `failAt` (from 1) as a protection
// facility that cannot be used would.
class FakeProtector final : public KeyProtector {
 public:
  explicit FakeProtector(int failAt) : failAt_(failAt) {}
  std::string_view Scheme() const override { return "fake1"; }
  std::string Protect(std::string_view clear) override {
    // calls_ is incremented before the comparison, so the first call is 1 and failAt 0 never
    // fails.
    if (++calls_ == failAt_) throw std::runtime_error("the protection facility cannot be used");
    return std::string(clear.rbegin(), clear.rend());
  }
  std::optional<std::string> Unprotect(std::string_view blob) override {
    // Never returns nullopt, so reading with this protector always yields the reversed blob.
    return std::string(blob.rbegin(), blob.rend());
  }

 private:
  int failAt_;
  int calls_ = 0;
};

// The configuration save as the tunnel panels drive it: every tunnel in order, then the write.
void SaveTunnels(IniFile& ini, int protectFailsAt, const std::vector<std::string>& keys) {
  // Takes a protector instead of a file, so the IniFile is needed only at Commit. Tunnel n gets
  // port hint 10+n.
  ConnectionsSave save(std::make_unique<FakeProtector>(protectFailsAt));
  for (int n = 0; n < static_cast<int>(keys.size()); ++n) {
    save.WriteTunnelKey(n, TunnelKeyValue{keys[n], std::nullopt});
    save.WriteComportPairIdHint(n, 10 + n);
  }
  save.Commit(ini);
}

TEST_F(SettingsFileTest, AKeyThatCannotBeProtectedLeavesTheFileExactlyAsItWas) {
  const std::string before =
      "[Connections]\r\nConnection0Tunnel=old-a\r\nConnection0ComPort=1\r\nConnection1Tunnel=old-b\r\n"
      "Connection2Tunnel=old-c\r\n[General]\r\nAllowAllIMEI=0\r\n";
  WriteRawFile(file_, before);
  const auto ini = Open();
  // The second Protect call throws. Even though a key was already protected, the file bytes must
  // be untouched.
  EXPECT_THROW(SaveTunnels(*ini, 2, {"new-a", "new-b", "new-c"}), std::runtime_error);
  EXPECT_EQ(ReadRawFile(file_), before);

  // A second save with a protector that never fails goes through.
  SaveTunnels(*ini, 0, {"new-a", "new-b"});
  FakeProtector protector(0);
  EXPECT_EQ(ReadTunnelSettings(*ini, 0, protector).TunnelKey.Text, "new-a");
  EXPECT_EQ(ReadTunnelSettings(*ini, 1, protector).ComportPairIdHint, 11);
  EXPECT_FALSE(TunnelSaved(*ini, 2));  // the section is rewritten whole
  // General was never touched by the tunnel save. The stored 0 overrides the true default.
  EXPECT_FALSE(ini->ReadBool("General", "AllowAllIMEI", true));
}

// The settings file whose write number `failAt` (from 1) fails as on a full disk; 0: none fails.
class FailingIniFile final : public IniFileOver {
 public:
  // Counts every write kind together: WriteString, EraseSection and ReplaceSection each add one.
  FailingIniFile(const std::filesystem::path& file, int failAt) : IniFileOver(OpenIniFile(file)), failAt_(failAt) {}

 protected:
  void DoWriteString(std::string_view section, std::string_view key, std::string_view value) override {
    CountWrite();
    Inner().WriteString(section, key, value);
  }
  void DoEraseSection(std::string_view section) override {
    CountWrite();
    Inner().EraseSection(section);
  }
  void DoReplaceSection(std::string_view section,
                        const std::vector<std::pair<std::string, std::string>>& values) override {
    CountWrite();
    Inner().ReplaceSection(section, values);
  }

 private:
  void CountWrite() {
    // Throws on the call whose count equals failAt, before forwarding, so that write never reaches
    // the file.
    if (++writes_ == failAt_) throw IniWriteFailure(FileName(), "No space left on device");
  }

  int failAt_;
  int writes_ = 0;
};

// Whichever write of the dialog's OK fails, the rule in force stays the old one, and the file holds
// the old list or the new one, whole.
TEST_F(SettingsFileTest, AFirewallRuleThatCannotBeWrittenLeavesTheRuleInForceUnchanged) {
  const std::string before = "[General]\r\nAllowAllIMEI=1\r\n[ExceptionList]\r\nsec0=111\r\nsec1=222\r\n";
  // Each pass fails one write later than the last. If the store made two writes, passes 1 and 2
  // would throw and pass 3 would complete and end the loop.
  for (int failAt = 1;; ++failAt) {
    SCOPED_TRACE(failAt);
    WriteRawFile(file_, before);
    TGeneralSettings general(file_);
    FailingIniFile ini(file_, failAt);
    try {
      general.StoreFirewallRule(false, {"333", "", "444"}, ini);
    } catch (const IniFileError&) {
      EXPECT_TRUE(general.AllowAllIMEI);
      EXPECT_THAT(general.ExceptionList, ElementsAre("111", "222"));
      // "111" is on the old list under allow-all, so the old rule still refuses it.
      EXPECT_FALSE(general.isIMEIAllowed("111"));
      EXPECT_THAT(Open()->ReadSectionValues("ExceptionList"), ElementsAre(Pair("sec0", "111"), Pair("sec1", "222")));
      continue;
    }
    // Past the store's last write: it went through.
    EXPECT_FALSE(general.AllowAllIMEI);
    EXPECT_THAT(general.ExceptionList, ElementsAre("333", "444"));
    // The new list keeps its gap on disk, as in the unfailed store.
    EXPECT_THAT(Open()->ReadSectionValues("ExceptionList"), ElementsAre(Pair("sec0", "333"), Pair("sec2", "444")));
    break;
  }
}

TEST_F(SettingsFileTest, RelaySettingsHaveTheirDefaultsWithoutAFile) {
  const auto ini = Open();
  EXPECT_EQ(ReadDefaultRelayServer(*ini), "127.0.0.1");
  EXPECT_EQ(ReadInitialRelayKey(*ini), "OrvalisDemoKey!!");
  // The built-in demo hex and the default read from a missing file give the same key.
  EXPECT_EQ(ParseRelayKeyHex(kDemoRelayKeyHex), "OrvalisDemoKey!!");
}

TEST_F(SettingsFileTest, RelaySettingsAreReadFromSectionRelay) {
  WriteRawFile(file_,
               "[Relay]\r\nDefaultServer=relay.example.net:12900\r\nInitialKey=000102030405060708090A0B0C0D0e0f\r\n");
  const auto ini = Open();
  EXPECT_EQ(ReadDefaultRelayServer(*ini), "relay.example.net:12900");
  // Mixed-case hex is decoded into the 16 bytes it encodes, including the embedded zero byte.
  EXPECT_EQ(ReadInitialRelayKey(*ini),
            std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F", 16));
}

TEST_F(SettingsFileTest, AMalformedInitialKeyIsAClearErrorNotAnotherKey) {
  auto ini = Open();
  // Refused values, in order: empty, 31 digits, 34 digits, 32 characters with non-hex letters, and
  // 32 digits split by a blank.
  for (const char* bad : {"", "4f7276616c697344656d6f4b6579212", "4f7276616c697344656d6f4b6579212100",
                          "4f7276616c697344656d6f4b657921zz", "4f72 76616c697344656d6f4b65792121"}) {
    ini->WriteString("Relay", "InitialKey", bad);
    try {
      ReadInitialRelayKey(*ini);
      ADD_FAILURE() << "accepted \"" << bad << "\"";
    } catch (const std::runtime_error& error) {
      // The message must name the section and key, and state the expected length.
      EXPECT_THAT(error.what(), HasSubstr("Relay/InitialKey"));
      EXPECT_THAT(error.what(), HasSubstr("32 hexadecimal digits"));
    }
  }
}

// Without an application-data folder there is no file: readers see no tunnels and the defaults,
// nothing is created, and a write is a clear error.
TEST(SettingsPath, AMissingApplicationDataFolderReadsAsNoFile) {
  TempFolder folder;
  const std::filesystem::path gone = folder / "gone";
  // With create set to false, the path is returned but no folder is made.
  EXPECT_EQ(SettingsFolderIn(gone, false), gone / "Lindqvo" / "OrvalisTunnel");
  EXPECT_FALSE(std::filesystem::exists(gone));
  EXPECT_EQ(SettingsFolderIn({}, false), std::filesystem::path());
  // An empty base yields an empty path when nothing is to be created, but is an error when
  // creation is asked for.
  EXPECT_THROW(SettingsFolderIn({}, true), std::runtime_error);

  const auto ini = OpenIniFile(SettingsFolderIn({}, false));
  EXPECT_FALSE(TunnelSaved(*ini, 0));
  EXPECT_EQ(ReadTunnelSettings(*ini, 0).ComportPairIdHint, -1);
  EXPECT_EQ(ReadDefaultRelayServer(*ini), "127.0.0.1");
  // The default value is trimmed too, so "dflt  " reads as "dflt".
  EXPECT_EQ(ini->ReadString("A", "k", "dflt  "), "dflt");
  const TGeneralSettings general{std::filesystem::path()};
  EXPECT_FALSE(general.AllowAllIMEI);
  EXPECT_THROW(ini->WriteString("A", "k", "v"), IniFileError);
  // Even constructing a tunnel save over a file with no path is refused.
  EXPECT_THROW(ConnectionsSave{*ini}, IniFileError);
}

#ifndef _WIN32
TEST(SettingsPath, FollowsXdgConfigHomeAndCreatesFoldersOnlyWhenAsked) {
  TempFolder folder;
  const std::filesystem::path config = folder / "xdg";
  test::ScopedEnv xdg("XDG_CONFIG_HOME", config.string());
  const std::filesystem::path expected = config / "Lindqvo" / "OrvalisTunnel" / "settings.cfg";
  // Computing the path without create must leave the XDG folder absent.
  EXPECT_EQ(SettingsFilePath(false), expected);
  EXPECT_FALSE(std::filesystem::exists(config));
  EXPECT_FALSE(std::filesystem::exists(SettingsFilePath(false)));
  EXPECT_EQ(SettingsFilePath(true), expected);
  EXPECT_TRUE(std::filesystem::is_directory(expected.parent_path()));
  EXPECT_FALSE(std::filesystem::exists(expected));  // the file itself comes with the first write
  // Created folders are readable, writable and searchable by the owner only.
  EXPECT_EQ(std::filesystem::status(config).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // The default constructor uses SettingsFilePath. The store without an IniFile writes there, and
  // a new instance reads it back.
  TGeneralSettings missing;
  EXPECT_FALSE(missing.AllowAllIMEI);
  missing.StoreFirewallRule(true, {"42"});
  TGeneralSettings written;
  EXPECT_TRUE(written.AllowAllIMEI);
  EXPECT_THAT(written.ExceptionList, ElementsAre("42"));
  // That file has no Relay section, so the demo key is returned.
  EXPECT_EQ(ReadInitialRelayKey(), "OrvalisDemoKey!!");
}

TEST(SettingsPath, WithoutXdgConfigHomeUsesDotConfigInHome) {
  TempFolder folder;
  test::ScopedEnv home("HOME", folder.Path().string());
  // Unset, empty and relative values all fall back to HOME/.config.
  for (const std::optional<std::string>& xdg :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("relative/path")}) {
    test::ScopedEnv config("XDG_CONFIG_HOME", xdg);
    EXPECT_EQ(GetSpecialFolder(SpecialFolder::AppData, false), folder.Path() / ".config");
    EXPECT_EQ(SettingsFilePath(false), folder.Path() / ".config" / "Lindqvo" / "OrvalisTunnel" / "settings.cfg");
  }
}
#else
TEST(SettingsPath, IsInTheRoamingApplicationDataFolder) {
  const std::filesystem::path appData = GetSpecialFolder(SpecialFolder::AppData, false);
  ASSERT_FALSE(appData.empty());
  EXPECT_TRUE(std::filesystem::is_directory(appData));
  EXPECT_EQ(SettingsFilePath(false), appData / "Lindqvo" / "OrvalisTunnel" / "settings.cfg");
  // On Windows the path is expected to use backslash separators when converted to UTF-8.
  EXPECT_THAT(PathUtf8(SettingsFilePath(false)), ::testing::EndsWith("\\Lindqvo\\OrvalisTunnel\\settings.cfg"));
}
#endif

}  // namespace
}  // namespace orv
