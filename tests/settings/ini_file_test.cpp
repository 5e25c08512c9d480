// One table of INI behaviours, run against the platform's INI file: our own reader/writer natively,
// the Windows profile functions when built for Windows (under Wine here). Both must agree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "base/text_compare.h"
#include "settings/ini_file.h"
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
using ::testing::Pair;

// Each case gets a freshly opened IniFile on its own file; `run` also receives the path so a case
// can compare raw bytes or open a second handle on the same file.
struct IniCase {
  const char* name;
  const char* initial;  // the file's bytes before the case runs; nullptr: no file
  std::function<void(IniFile& ini, const std::filesystem::path& file)> run;
};

// Each entry becomes one test instance; cases share nothing, since every run gets its own
// temporary folder.
const IniCase kIniCases[] = {
    {"NewKeysAppendAtTheEndOfTheirSection", nullptr,
     [](IniFile& ini, const std::filesystem::path&) {
       ini.WriteString("A", "k1", "1");
       ini.WriteString("B", "z", "1");
       ini.WriteString("A", "k2", "2");
       ini.WriteString("A", "k3", "3");
       // Section B was created between k1 and k2, yet k2 and k3 still land in A after k1 rather
       // than at the file's end.
       EXPECT_THAT(ini.ReadSection("A"), ElementsAre("k1", "k2", "k3"));
       EXPECT_THAT(ini.ReadSection("B"), ElementsAre("z"));
       ini.WriteString("A", "k1", "one");  // an existing key keeps its place
       EXPECT_THAT(ini.ReadSectionValues("A"), ElementsAre(Pair("k1", "one"), Pair("k2", "2"), Pair("k3", "3")));
     }},
    {"NewKeyGoesIntoItsSectionNotToTheFileEnd", "[S]\r\nk=1\r\nk2=2\r\n\r\n[T]\r\nx=1\r\n",
     [](IniFile& ini, const std::filesystem::path&) {
       // k3 must go after k2 and before the blank line and [T]; appending to the file's end would
       // put it under T.
       ini.WriteString("S", "k3", "3");
       EXPECT_THAT(ini.ReadSection("S"), ElementsAre("k", "k2", "k3"));
       EXPECT_THAT(ini.ReadSection("T"), ElementsAre("x"));
     }},
    {"EraseSectionThenWriteStartsItAfresh",
     "[Connections]\r\nConnection0Tunnel=a\r\nConnection0ComPort=3\r\nConnection1Tunnel=b\r\n[General]\r\nAllowAllIMEI="
     "0\r\n",
     [](IniFile& ini, const std::filesystem::path&) {
       ini.EraseSection("Connections");
       EXPECT_THAT(ini.ReadSection("Connections"), IsEmpty());
       // After the erase the whole old section is gone, so a key it held reads the given default.
       EXPECT_EQ(ini.ReadString("Connections", "Connection1Tunnel", "gone"), "gone");
       ini.WriteString("Connections", "Connection0Tunnel", "b");
       ini.WriteInteger("Connections", "Connection0ComPort", 4);
       // The rewritten section holds only the keys written since the erase, in the order they were
       // written.
       EXPECT_THAT(ini.ReadSectionValues("Connections"),
                   ElementsAre(Pair("Connection0Tunnel", "b"), Pair("Connection0ComPort", "4")));
       EXPECT_FALSE(ini.ReadBool("General", "AllowAllIMEI", true));  // other sections are untouched
     }},
    {"ReplaceSectionRewritesItWholeAndLeavesTheRest",
     "[A]\r\nk=1\r\n[Connections]\r\nConnection0Tunnel=a\r\nConnection0ComPort=3\r\nConnection1Tunnel=b\r\n"
     "[General]\r\nAllowAllIMEI=0\r\n",
     [](IniFile& ini, const std::filesystem::path&) {
       // The lowercase section name still matches "Connections", and the list names the same port
       // key twice in two spellings: the later value 5 wins while the first spelling stays.
       ini.ReplaceSection("connections",
                          {{"Connection0Tunnel", "x"}, {"Connection0ComPort", "4"}, {"connection0comport", "5"}});
       EXPECT_THAT(ini.ReadSectionValues("Connections"),
                   ElementsAre(Pair("Connection0Tunnel", "x"), Pair("Connection0ComPort", "5")));
       // A key of the old section absent from the new list is dropped, not kept.
       EXPECT_EQ(ini.ReadString("Connections", "Connection1Tunnel", "gone"), "gone");
       EXPECT_THAT(ini.ReadSectionValues("A"), ElementsAre(Pair("k", "1")));
       EXPECT_FALSE(ini.ReadBool("General", "AllowAllIMEI", true));
       // After a replacement the section is an ordinary one, so a new key appends after its last
       // key.
       ini.WriteString("Connections", "Connection1Tunnel", "y");  // later keys still append at its end
       EXPECT_THAT(ini.ReadSection("Connections"),
                   ElementsAre("Connection0Tunnel", "Connection0ComPort", "Connection1Tunnel"));
       // Replacing a section that does not exist creates it.
       ini.ReplaceSection("New", {{"n", "1"}});
       EXPECT_THAT(ini.ReadSectionValues("New"), ElementsAre(Pair("n", "1")));
       // An empty list leaves the section with no keys and touches no other section.
       ini.ReplaceSection("Connections", {});
       EXPECT_THAT(ini.ReadSection("Connections"), IsEmpty());
       EXPECT_THAT(ini.ReadSection("New"), ElementsAre("n"));
     }},
    {"ReplaceSectionChecksEveryValueBeforeWriting", "[S]\r\nk=1\r\n",
     [](IniFile& ini, const std::filesystem::path& file) {
       const std::string before = ReadRawFile(file);
       // The first pair is valid, but the second value carries a line break that would start a [T]
       // section; the call must throw before writing anything at all.
       EXPECT_THROW(ini.ReplaceSection("S", {{"k", "2"}, {"j", "a\r\n[T]\r\nt=1"}}), IniFileError);
       EXPECT_THROW(ini.ReplaceSection("S", {{"k", "2"}, {"j=x", "1"}}), IniFileError);
       // Both refused replacements left the file byte for byte as it was.
       EXPECT_EQ(ReadRawFile(file), before);
     }},
    {"ReplaceSectionCreatesAMissingFile", nullptr,
     [](IniFile& ini, const std::filesystem::path&) {
       const std::string key = "\xD0\x9A\xD0\xBB\xD1\x8E\xD1\x87";
       // A non-ASCII UTF-8 value, written into a file that did not exist yet.
       ini.ReplaceSection("Connections", {{"Connection0Tunnel", key}, {"Connection0ComPort", "-1"}});
       EXPECT_EQ(ini.ReadString("Connections", "Connection0Tunnel", ""), key);
       // The stored "-1" parses as negative, so the default 7 is not used.
       EXPECT_EQ(ini.ReadInteger("Connections", "Connection0ComPort", 7), -1);
     }},
    {"MissingFileReadsDefaultsAndEraseCreatesNothing", nullptr,
     [](IniFile& ini, const std::filesystem::path& file) {
       EXPECT_EQ(ini.ReadString("A", "k", "dflt"), "dflt");
       EXPECT_EQ(ini.ReadInteger("A", "k", -1), -1);
       EXPECT_TRUE(ini.ReadBool("A", "k", true));
       EXPECT_THAT(ini.ReadSection("A"), IsEmpty());
       EXPECT_FALSE(ini.ValueExists("A", "k"));
       // Erasing a section of a missing file must not create the file.
       ini.EraseSection("A");
       EXPECT_FALSE(std::filesystem::exists(file));
     }},
    {"MissingSectionOrKeyReadsTheDefault", "[A]\r\nk=1\r\n",
     [](IniFile& ini, const std::filesystem::path&) {
       EXPECT_EQ(ini.ReadString("A", "other", "d"), "d");
       EXPECT_EQ(ini.ReadString("B", "k", "d"), "d");
       // A missing section gives the integer default just as a missing key does.
       EXPECT_EQ(ini.ReadInteger("B", "k", 509), 509);
       EXPECT_TRUE(ini.ValueExists("A", "k"));
       EXPECT_FALSE(ini.ValueExists("A", "other"));
       EXPECT_FALSE(ini.ValueExists("B", "k"));
     }},
    {"EmptyValueIsPresentNotMissing", "[A]\r\nk=\r\n",
     [](IniFile& ini, const std::filesystem::path&) {
       // An empty value counts as present: ReadString returns "" rather than "d".
       EXPECT_EQ(ini.ReadString("A", "k", "d"), "");
       // The same empty text does not parse as a number, so ReadInteger falls back to its default
       // 7.
       EXPECT_EQ(ini.ReadInteger("A", "k", 7), 7);
       EXPECT_TRUE(ini.ValueExists("A", "k"));
     }},
    {"IntegersAreDecimalAndUnparsableOnesReadAsTheDefault",
     "[N]\r\nneg=-1\r\npos=+7\r\nspaced=  42  \r\nbig=99999999999\r\nmixed=12abc\r\nword=abc\r\nhex=0x10\r\nsign=-\r\n",
     [](IniFile& ini, const std::filesystem::path&) {
       EXPECT_EQ(ini.ReadInteger("N", "neg", 5), -1);
       EXPECT_EQ(ini.ReadInteger("N", "pos", 5), 7);
       // Blanks around the number are allowed: "  42  " reads as 42.
       EXPECT_EQ(ini.ReadInteger("N", "spaced", 5), 42);
       for (const char* key : {"big", "mixed", "word", "hex", "sign"})
         EXPECT_EQ(ini.ReadInteger("N", key, 5), 5) << key;
       ini.WriteInteger("N", "written", -1);
       ini.WriteInteger("N", "port", 509);
       // Integers are written as plain decimal text, with a minus sign for negatives.
       EXPECT_EQ(ini.ReadString("N", "written", ""), "-1");
       EXPECT_EQ(ini.ReadString("N", "port", ""), "509");
     }},
    {"BooleansAreOneOrZeroAndAnyNonZeroIsTrue", "[B]\r\ntwo=2\r\nminus=-1\r\nzero=0\r\nword=yes\r\n",
     [](IniFile& ini, const std::filesystem::path&) {
       ini.WriteBool("B", "on", true);
       ini.WriteBool("B", "off", false);
       // Booleans are stored as "1" and "0".
       EXPECT_EQ(ini.ReadString("B", "on", ""), "1");
       EXPECT_EQ(ini.ReadString("B", "off", ""), "0");
       // Each read is tried under both defaults, so a result that matches only one default would
       // fail; "word" is the one value expected to follow the default.
       for (bool def : {false, true}) {
         EXPECT_TRUE(ini.ReadBool("B", "on", def));
         EXPECT_FALSE(ini.ReadBool("B", "off", def));
         EXPECT_TRUE(ini.ReadBool("B", "two", def));
         EXPECT_TRUE(ini.ReadBool("B", "minus", def));
         EXPECT_FALSE(ini.ReadBool("B", "zero", def));
         EXPECT_EQ(ini.ReadBool("B", "word", def), def);
       }
     }},
    {"LetterCaseOfSectionsAndKeysIsIgnored", nullptr,
     [](IniFile& ini, const std::filesystem::path&) {
       ini.WriteString("General", "AllowAllIMEI", "1");
       // The key was written mixed-case and is found by all-upper and all-lower spellings.
       EXPECT_EQ(ini.ReadString("GENERAL", "allowallimei", ""), "1");
       EXPECT_TRUE(ini.ValueExists("general", "ALLOWALLIMEI"));
       ini.WriteString("gENERAL", "allowAllImei", "0");  // the same key: it keeps its first spelling
       EXPECT_THAT(ini.ReadSectionValues("General"), ElementsAre(Pair("AllowAllIMEI", "0")));
       // Erasing by another spelling of the section name removes it.
       ini.EraseSection("GENERAL");
       EXPECT_FALSE(ini.ValueExists("General", "AllowAllIMEI"));
     }},
    {"ValuesKeepInnerBlanksAndEqualsButLoseOuterBlanksAndQuotes", "[F]\r\n  spaced key  =  \"  x  \"  \r\n",
     [](IniFile& ini, const std::filesystem::path&) {
       ini.WriteString("V", "eq", "a=b = c");
       ini.WriteString("V", "inner", "two  blanks");
       ini.WriteString("V", "outer", "  lead and trail  ");
       ini.WriteString("V", "quoted", "\"quoted\"");
       ini.WriteString("V", "half", "'x");
       EXPECT_EQ(ini.ReadString("V", "eq", ""), "a=b = c");
       EXPECT_EQ(ini.ReadString("V", "inner", ""), "two  blanks");
       // Leading and trailing blanks of a written value are lost on reading.
       EXPECT_EQ(ini.ReadString("V", "outer", ""), "lead and trail");
       EXPECT_EQ(ini.ReadString("V", "quoted", ""), "quoted");
       // A quote on one side only is not stripped.
       EXPECT_EQ(ini.ReadString("V", "half", ""), "'x");
       // The key's outer blanks are trimmed; the value loses its outer blanks and then its quotes,
       // keeping the blanks inside them.
       EXPECT_EQ(ini.ReadString("F", "spaced key", ""), "  x  ");
       EXPECT_THAT(ini.ReadSection("F"), ElementsAre("spaced key"));
     }},
    {"SingleQuotesAroundAValueAreDroppedToo", "[V]\r\nsingle='  quoted  '\r\n",
     [](IniFile& ini, const std::filesystem::path&) { EXPECT_EQ(ini.ReadString("V", "single", ""), "  quoted  "); }},
    {"DefaultLosesTrailingBlanksOnly", nullptr,
     [](IniFile& ini, const std::filesystem::path&) {
       // A default's trailing blanks are trimmed, its leading blanks kept.
       EXPECT_EQ(ini.ReadString("A", "k", "def   "), "def");
       EXPECT_EQ(ini.ReadString("A", "k", "  def"), "  def");
     }},
    {"NonAsciiTextRoundTrips", nullptr,
     [](IniFile& ini, const std::filesystem::path&) {
       const std::string key = "\xD0\x9A\xD0\xBB\xD1\x8E\xD1\x87-\xC3\xA9-\xE4\xB8\xAD";  // "Ключ-é-中"
       ini.WriteString("Connections", "Connection0Tunnel", key);
       ini.WriteString("Connections", "Connection1Tunnel", "ascii");
       // Both values read back unchanged next to each other in one section.
       EXPECT_EQ(ini.ReadString("Connections", "Connection0Tunnel", ""), key);
       EXPECT_EQ(ini.ReadString("Connections", "Connection1Tunnel", ""), "ascii");
     }},
    {"CommentsAndLinesWithoutEqualsAreNoKeys",
     "loose=1\r\n[S]\r\n  key1 =  val1  \r\n;comment=3\r\nnoequals\r\n\r\nkey2=v2\r\n",
     [](IniFile& ini, const std::filesystem::path&) {
       // "loose=1" stands before any section, ";comment=3" is a comment, "noequals" has no '=';
       // the blank line does not end S, since key2 after it still belongs to it.
       EXPECT_THAT(ini.ReadSectionValues("S"), ElementsAre(Pair("key1", "val1"), Pair("key2", "v2")));
       EXPECT_EQ(ini.ReadString("S", "noequals", "d"), "d");
       ini.WriteString("S", "key3", "3");
       // A new key goes after key2, the last real key, not after the comment or the blank line.
       EXPECT_THAT(ini.ReadSection("S"), ElementsAre("key1", "key2", "key3"));
     }},
    {"BlanksAroundSectionNamesAreIgnored", "[ Spaced ]\r\nk=1\r\n",
     [](IniFile& ini, const std::filesystem::path&) { EXPECT_EQ(ini.ReadString("Spaced", "k", ""), "1"); }},
    {"TheFirstOfTwoSameNamedSectionsIsUsedAndErasingRemovesBoth", "[S]\r\nk=1\r\n[T]\r\nt=1\r\n[S]\r\nk=2\r\nx=3\r\n",
     [](IniFile& ini, const std::filesystem::path&) {
       // Of two [S] sections only the first is read: k is 1 and x, held only by the second copy,
       // reads the default.
       EXPECT_EQ(ini.ReadString("S", "k", ""), "1");
       EXPECT_EQ(ini.ReadString("S", "x", "d"), "d");
       EXPECT_THAT(ini.ReadSection("S"), ElementsAre("k"));
       ini.WriteString("S", "y", "5");
       // A new key joins the first copy.
       EXPECT_THAT(ini.ReadSection("S"), ElementsAre("k", "y"));
       ini.EraseSection("S");
       EXPECT_THAT(ini.ReadSection("S"), IsEmpty());
       // The erase removed the second copy too, so nothing of S is found; T between them survives.
       EXPECT_EQ(ini.ReadString("S", "x", "d"), "d");
       EXPECT_EQ(ini.ReadString("T", "t", ""), "1");
     }},
    {"ARepeatedKeyIsListedTwiceWithTheFirstValue", "[S]\r\nk=1\r\nk=2\r\n",
     [](IniFile& ini, const std::filesystem::path&) {
       // Both lines are listed, but the value is looked up by name, so each shows the first one.
       EXPECT_THAT(ini.ReadSectionValues("S"), ElementsAre(Pair("k", "1"), Pair("k", "1")));
     }},
    {"KeysDifferingOnlyInLetterCaseReadTheFirstValue", "[S]\r\nk=1\r\nK=2\r\n",
     [](IniFile& ini, const std::filesystem::path&) {
       EXPECT_EQ(ini.ReadString("S", "k", ""), "1");
       EXPECT_EQ(ini.ReadString("S", "K", ""), "1");
       // Both spellings are listed under their own names, and each reads the first value, "1".
       EXPECT_THAT(ini.ReadSectionValues("S"), ElementsAre(Pair("k", "1"), Pair("K", "1")));
     }},
    {"NothingIsCachedBetweenCalls", "[A]\r\nk=1\r\n",
     [](IniFile& ini, const std::filesystem::path& file) {
       // A second handle on the same file, opened independently.
       const auto other = OpenIniFile(file);
       EXPECT_EQ(other->ReadString("A", "k", ""), "1");
       ini.WriteString("A", "k", "2");
       // A write through one handle is seen through the other at once.
       EXPECT_EQ(other->ReadString("A", "k", ""), "2");
       WriteRawFile(file, "[A]\r\nk=3\r\nn=4\r\n");
       // Bytes written behind the object's back are seen on the very next read.
       EXPECT_EQ(ini.ReadString("A", "k", ""), "3");
       EXPECT_THAT(ini.ReadSection("A"), ElementsAre("k", "n"));
     }},
    {"LineBreaksInAValueAreRefusedAndTheFileStaysAsItWas", "[A]\r\nk=1\r\n",
     [](IniFile& ini, const std::filesystem::path& file) {
       const std::string before = ReadRawFile(file);
       // Line feed plus carriage return, a lone line feed and a lone carriage return are each
       // refused.
       for (const char* value : {"a\r\n[B]\r\nb=c", "a\nb=c", "a\rb"})
         EXPECT_THROW(ini.WriteString("A", "k", value), IniFileError) << value;
       // The explicit length keeps the NUL inside the key name.
       EXPECT_THROW(ini.WriteString("A", std::string("k\0x", 3), "v"), IniFileError);
       EXPECT_THROW(ini.WriteString("A", "k=x", "v"), IniFileError);
       // A section name holding ']' could not be read back as the same section.
       EXPECT_THROW(ini.WriteString("A]", "k", "v"), IniFileError);
       // None of the refused writes changed a byte.
       EXPECT_EQ(ReadRawFile(file), before);
     }},
};

// Makes gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const IniCase& c, std::ostream* out) { *out << c.name; }

class IniBehaviour : public ::testing::TestWithParam<IniCase> {};

TEST_P(IniBehaviour, AsTheProfileFunctionsDo) {
  TempFolder folder;
  const std::filesystem::path file = folder / "settings.cfg";
  // With no initial text no file is written, so the case starts from a missing file.
  if (GetParam().initial) WriteRawFile(file, GetParam().initial);
  const auto ini = OpenIniFile(file);
  // FileName reports exactly the path the file was opened with.
  EXPECT_EQ(ini->FileName(), file);
  GetParam().run(*ini, file);
}

INSTANTIATE_TEST_SUITE_P(BothBackends, IniBehaviour, ::testing::ValuesIn(kIniCases), test::ByCaseName());

// The names a text holds, with other spellings of them and names it does not hold.
std::vector<std::string> NamesToAsk(std::string_view text, char open, char close) {
  // Every text is also asked about a name it lacks, a name with outer blanks and a lowercase
  // spelling.
  std::vector<std::string> names = {"missing", " A ", "a"};
  for (size_t at = 0; at < text.size(); ++at) {
    // For keys the start of the text counts as a line start too, so a key on the first line, such
    // as "loose=1", is found.
    if (text[at] != open && !(open == '\n' && at == 0)) continue;
    const size_t from = open == '\n' && at == 0 ? 0 : at + 1;
    const size_t end = text.find(close, from);
    if (end == std::string_view::npos) continue;
    // The name runs from just after the opening character to the closing one; for "[ A ]" it is "
    // A ", blanks included.
    std::string name(text.substr(from, end - from));
    // Names the file cannot hold are refused by every read alike.
    if (TrimBlanks(name).empty() || TrimBlanks(name).front() == ';' ||
        name.find_first_of("\r\n[]") != std::string::npos)
      continue;
    // Each name is asked as found and again upper-cased with a blank on both sides; "key1" from
    // "\nkey1=" also yields " KEY1 ".
    names.push_back(name);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    names.push_back(" " + name + " ");
  }
  return names;
}

// A snapshot answers every read as the file itself does, for every text of the table above.
TEST_P(IniBehaviour, ASnapshotReadsAsTheFileDoes) {
  // Cases that start with no file have no text to draw names from.
  if (!GetParam().initial) GTEST_SKIP() << "no file";
  TempFolder folder;
  const std::filesystem::path file = folder / "settings.cfg";
  WriteRawFile(file, GetParam().initial);
  const auto ini = OpenIniFile(file);
  // The snapshot is taken once, while each read on `ini` goes to the file, which stays unchanged.
  const auto snapshot = ini->Snapshot();
  EXPECT_EQ(snapshot->FileName(), file);
  const std::string_view text = GetParam().initial;
  for (const std::string& section : NamesToAsk(text, '[', ']')) {
    SCOPED_TRACE("[" + section + "]");
    EXPECT_EQ(snapshot->ReadSection(section), ini->ReadSection(section));
    EXPECT_EQ(snapshot->ReadSectionValues(section), ini->ReadSectionValues(section));
    for (const std::string& key : NamesToAsk(text, '\n', '=')) {
      // The default ends with a blank, so both readers must trim a default alike.
      EXPECT_EQ(snapshot->ReadString(section, key, "def "), ini->ReadString(section, key, "def ")) << key;
      EXPECT_EQ(snapshot->ValueExists(section, key), ini->ValueExists(section, key)) << key;
    }
  }
}

TEST(IniFileWrite, FailsWithTheSystemsReasonWhenTheFolderIsMissing) {
  TempFolder folder;
  // The parent folder does not exist, so the file cannot be created.
  const std::filesystem::path file = folder.Path() / "missing" / "settings.cfg";
  const auto ini = OpenIniFile(file);
  try {
    ini->WriteString("A", "k", "v");
    FAIL() << "the write should have failed";
  } catch (const IniFileError& error) {
    // The message starts with the action and ends with the file name, a colon and the system's
    // reason.
    EXPECT_THAT(error.what(), HasSubstr("Unable to write to "));
    EXPECT_THAT(error.what(), HasSubstr("settings.cfg: "));
  }
  // A failed write must not have created the missing folder.
  EXPECT_FALSE(std::filesystem::exists(file.parent_path()));
}

}  // namespace
}  // namespace orv
