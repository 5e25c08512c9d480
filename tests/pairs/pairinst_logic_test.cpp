// pairinst's main routine and setup-utility runner over a fake registry and runner, writing its output
// file through the platform's writer into a temporary folder.
#include <gtest/gtest.h>

#include "pair_fakes.h"
#include "pairinst/C0cLaunch.h"
#include "pairinst/pairinst_main.h"
#include "pairs/c0c_install_dir.h"
#include "pairs/param_text.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

// Starts no program: each call is recorded with its program, arguments and work folder, and every
// call returns the same `result`, which a test may change before calling Run.
class FakeRunner : public CapturedRunner {
 public:
  struct Call {
    fs::path program;
    std::string arguments;
    fs::path workFolder;
  };
  std::vector<Call> calls;
  // By default the run started, printed nothing and ended with exit code 0, so a test that leaves
  // it alone sees a setup utility that succeeds silently.
  CapturedRun result{true, "", 0};

  CapturedRun Run(const fs::path& program, std::string_view arguments, const fs::path& workFolder) override {
    calls.push_back({program, std::string(arguments), workFolder});
    return result;
  }
};

class PairinstLogicTest : public ::testing::Test {
 protected:
  // Puts an empty file named as the setup utility into the com0com folder and records that folder
  // in the fake registry, so the utility is found by default; the output's folder exists but the
  // output file itself does not.
  PairinstLogicTest() : com0com(root.path() / "com0com folder"), output(root.path() / "out dir" / "~AB12.TMP") {
    test::WriteFile(com0com / kSetupUtilityFile, "");
    fs::create_directories(output.parent_path());
    registry.keys[kCom0comKey][kCom0comValue] = PathUtf8(com0com);
  }

  // The environment is built anew on each call from the current `outputFile`, so a test may swap
  // the writer between runs; every console line is collected in `console`.
  int Run(const std::vector<std::string>& arguments) {
    PairinstEnvironment environment{registry, runner, *outputFile,
                                    [this](std::string_view line) { console.emplace_back(line); }};
    return PairinstMain(arguments, environment);
  }

  test::TempDir root;
  fs::path com0com;
  fs::path output;
  test::FakeRegistry registry;
  FakeRunner runner;
  // The platform's own writer by default; a test may point this at its own writer, which must stay
  // alive for the Run calls that use it.
  OutputFileWriter* outputFile = &PlatformOutputFileWriter();
  std::vector<std::string> console;
};

TEST_F(PairinstLogicTest, InstallsAndWritesTheCapturedOutputUnchanged) {
  // CR LF, bytes that are not valid UTF-8 and an embedded NUL, so the file comparison shows that
  // the bytes are written as captured, with no text conversion and no cut at the NUL.
  const std::string captured = std::string("line 1\r\n\xC0\xFF") + '\0' + "tail";
  runner.result.output = captured;

  EXPECT_EQ(Run({"1", PathUtf8(output)}), 0);

  ASSERT_EQ(runner.calls.size(), 1u);
  EXPECT_EQ(runner.calls[0].program, com0com / kSetupUtilityFile);
  EXPECT_EQ(runner.calls[0].arguments,
            "install PortName=COM#,PluginMode=no,ExclusiveMode=no PortName=-,ExclusiveMode=yes,ri=ropen,PluginMode=no");
  EXPECT_EQ(runner.calls[0].workFolder, com0com);
  EXPECT_EQ(test::ReadFile(output), captured);
  EXPECT_TRUE(console.empty());
}

class PairinstWrongArguments : public PairinstLogicTest,
                               public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(PairinstWrongArguments, DoNothing) {
  // "<out>" stands for the test's output path, so the command lines can be listed before the
  // fixture exists.
  std::vector<std::string> arguments = GetParam();
  for (std::string& argument : arguments)
    if (argument == "<out>") argument = PathUtf8(output);
  // Any command line but "1" followed by one output path is ignored: exit code 0, no utility run,
  // no output file and no console line.
  EXPECT_EQ(Run(arguments), 0);
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_FALSE(fs::exists(output));
  EXPECT_TRUE(console.empty());
}

// Cases: no arguments, no path, another first argument, a leading zero, a trailing blank, and one
// argument too many.
INSTANTIATE_TEST_SUITE_P(CommandLines, PairinstWrongArguments,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"1"},
                                           std::vector<std::string>{"2", "<out>"},
                                           std::vector<std::string>{"01", "<out>"},
                                           std::vector<std::string>{"1 ", "<out>"},
                                           std::vector<std::string>{"1", "<out>", "extra"}));

TEST_F(PairinstLogicTest, WithoutTheSetupUtilityTheFileIsWrittenEmpty) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  // The arrangements are never undone, so each case runs with the earlier cases' breakage still in
  // place.
  const Case cases[] = {
      {"no registry entry", [&] { registry.keys.clear(); }},
      {"folder deleted", [&] { fs::remove_all(com0com); }},
      {"utility missing", [&] { fs::remove(com0com / kSetupUtilityFile); }},
      {"utility does not start", [&] { runner.result = CapturedRun{}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed first, so the existence check below shows that this very run created the file.
    fs::remove(output);
    c.arrange();
    // Whatever stops the utility, the output file is still created empty and the exit code is
    // kPairinstNoSetupUtility.
    EXPECT_EQ(Run({"1", PathUtf8(output)}), kPairinstNoSetupUtility);
    ASSERT_TRUE(fs::exists(output));
    EXPECT_EQ(fs::file_size(output), 0u);
    EXPECT_TRUE(console.empty());
  }
}

// The caller learns from the exit code what became of the utility's run.
TEST_F(PairinstLogicTest, AFailingUtilityGivesItsOwnExitCodeAndItsOutputIsKept) {
  // A run that started but ended with a nonzero code gives kPairinstSetupUtilityFailed, and the
  // utility's output is still written to the file.
  runner.result = CapturedRun{true, "setupc: no free pair", 1};
  EXPECT_EQ(Run({"1", PathUtf8(output)}), kPairinstSetupUtilityFailed);
  EXPECT_EQ(test::ReadFile(output), "setupc: no free pair");
  EXPECT_TRUE(console.empty());
}

TEST_F(PairinstLogicTest, AnOutputFileInAMissingFolderGivesOneErrorLine) {
  const fs::path missing = root.path() / "no such folder" / "out.txt";
  // With the folder missing the file cannot be created, so the run stops before the utility and
  // reports one line naming the path.
  EXPECT_EQ(Run({"1", PathUtf8(missing)}), kPairinstNoOutputFile);
  EXPECT_TRUE(runner.calls.empty());
  ASSERT_EQ(console.size(), 1u);
  // rfind with position 0 matches only at the start, so this checks that the line begins with the
  // error name.
  EXPECT_EQ(console[0].rfind("EFCreateError: ", 0), 0u) << console[0];
  EXPECT_NE(console[0].find(PathUtf8(missing)), std::string::npos);
  EXPECT_FALSE(fs::exists(missing));
}

// The output file is only ever created anew: what is already at the path stays as it was, and no pair
// is installed that the caller could not learn of.
TEST_F(PairinstLogicTest, AFileAlreadyAtTheOutputPathIsRefusedAndKeptAndNothingRuns) {
  runner.result.output = "new output";
  test::WriteFile(output, "someone else's");
  EXPECT_EQ(Run({"1", PathUtf8(output)}), kPairinstNoOutputFile);
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_EQ(console, std::vector<std::string>{"EFCreateError: Cannot create file \"" + PathUtf8(output) + "\""});
  EXPECT_EQ(test::ReadFile(output), "someone else's");
}

// A writer that answers every file with one result and writes nothing.
class FixedOutputFileWriter : public OutputFileWriter {
 public:
  // NotCreated makes Create return no file; any other result is returned by WriteAndClose without
  // writing anything.
  explicit FixedOutputFileWriter(OutputFileResult result) : result_(result) {}
  std::unique_ptr<NewOutputFile> Create(const fs::path&) override {
    if (result_ == OutputFileResult::NotCreated) return nullptr;
    return std::make_unique<Fixed>(result_);
  }

 private:
  struct Fixed : NewOutputFile {
    explicit Fixed(OutputFileResult result) : result(result) {}
    OutputFileResult WriteAndClose(std::string_view) override { return result; }
    OutputFileResult result;
  };
  OutputFileResult result_;
};

// Both failures end with kPairinstNoOutputFile, and the console line tells a create failure from a
// write failure.
TEST_F(PairinstLogicTest, EachOutputFileFailureGivesItsErrorLine) {
  const struct {
    OutputFileResult result;
    std::string line;
  } cases[] = {
      {OutputFileResult::NotCreated, "EFCreateError: Cannot create file \"" + PathUtf8(output) + "\""},
      {OutputFileResult::NotWritten, "EWriteError: Cannot write file \"" + PathUtf8(output) + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    FixedOutputFileWriter writer(c.result);
    // Each writer is used only by the Run in its own loop pass.
    outputFile = &writer;
    console.clear();
    EXPECT_EQ(Run({"1", PathUtf8(output)}), kPairinstNoOutputFile);
    EXPECT_EQ(console, std::vector<std::string>{c.line});
  }
}

// The utility lies only in a "driver" folder and the fake registry has no com0com entry, so
// runSetupc returns an empty string without running anything.
TEST(RunSetupc, HasNoDriverFolderFallback) {
  test::TempDir root;
  test::WriteFile(root.path() / "driver" / kSetupUtilityFile, "");
  test::FakeRegistry registry;
  FakeRunner runner;
  runner.result.output = "x";
  EXPECT_EQ(runSetupc("install", registry, runner), "");
  EXPECT_TRUE(runner.calls.empty());
}

struct SplitCase {
  const char* text;
  std::vector<std::string> expected;
};

void PrintTo(const SplitCase& c, std::ostream* out) { *out << c.text; }

class SplitParameters : public ::testing::TestWithParam<SplitCase> {};

// Splits at blanks and tabs outside double quotes and drops the quotes: "\"a b\"c d" gives "a bc"
// and "d", a quoted empty gives an empty token, an unclosed quote runs to the end, and runs of
// blanks give no empty tokens.
TEST_P(SplitParameters, AtBlanksOutsideQuotes) { EXPECT_EQ(SplitParameterText(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Texts, SplitParameters,
    ::testing::Values(
        SplitCase{"1 \"C:\\Users\\A User\\AppData\\Local\\Temp\\~1A2B.TMP\"",
                  {"1", "C:\\Users\\A User\\AppData\\Local\\Temp\\~1A2B.TMP"}},
        SplitCase{"1 \"/tmp/a  b/~1.TMP\"", {"1", "/tmp/a  b/~1.TMP"}}, SplitCase{"  remove   12  ", {"remove", "12"}},
        SplitCase{"a\tb", {"a", "b"}}, SplitCase{"\"a b\"c d", {"a bc", "d"}}, SplitCase{"1 \"\"", {"1", ""}},
        SplitCase{"1 \"open ended", {"1", "open ended"}}, SplitCase{"", {}},
        SplitCase{"install PortName=COM#,PluginMode=no,ExclusiveMode=no PortName=-,ExclusiveMode=yes",
                  {"install", "PortName=COM#,PluginMode=no,ExclusiveMode=no", "PortName=-,ExclusiveMode=yes"}}));

TEST(SplitCommandLine, DropsTheProgramsOwnToken) {
  // The first token, quoted or not, is taken as the program's own and dropped; a line holding only
  // the program gives no arguments.
  EXPECT_EQ(SplitCommandLineArguments("\"C:\\Program Files\\Orvalis\\pairinst.exe\" 1 \"C:\\a b\\o.tmp\""),
            (std::vector<std::string>{"1", "C:\\a b\\o.tmp"}));
  EXPECT_EQ(SplitCommandLineArguments("pairinst.exe 1 x"), (std::vector<std::string>{"1", "x"}));
  EXPECT_EQ(SplitCommandLineArguments("pairinst.exe"), std::vector<std::string>{});
}

}  // namespace
}  // namespace orv
