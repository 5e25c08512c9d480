// The real pairinst program running a fake setup utility found through the platform's registry.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>

#include "fake_setupc_output.h"
#include "os_test_support.h"
#include "pair_fakes.h"
#include "pairinst/captured_run.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

class PairinstRunTest : public ::testing::Test {
 protected:
  PairinstRunTest()
      : com0com(root.path() / "com0com dir"),
        outFolder(root.path() / "out dir"),
        record(com0com, root.path() / "data home") {
    fs::create_directories(com0com);
    fs::create_directories(outFolder);
    fs::copy_file(test::BuildPath(ORV_FAKE_SETUPC), com0com / kSetupUtilityFile);
  }

  // Runs pairinst with the parameter text `parameters`, expecting `exitCode`; returns what it printed.
  std::string RunPairinst(const std::string& parameters, int exitCode = kPairinstInstalled) {
    const CapturedRun run = SystemCapturedRunner().Run(test::BuildPath(ORV_PAIRINST), parameters, root.path());
    EXPECT_TRUE(run.started);
    EXPECT_EQ(run.exitCode, exitCode);
    return run.output;
  }

  static std::string Quoted(const fs::path& path) {
    std::string quoted(1, '"');
    quoted += PathUtf8(path);
    quoted += '"';
    return quoted;
  }

  test::TempDir root{"orv pairinst"};
  fs::path com0com;
  fs::path outFolder;
  test::ScopedCom0comRecord record;
};

TEST_F(PairinstRunTest, CapturesEverythingTheUtilityPrintsInOrder) {
  const fs::path output = outFolder / "setup output.txt";

  EXPECT_EQ(RunPairinst("1 " + Quoted(output)), "");

  EXPECT_EQ(test::ReadFile(output), test::FakeSetupcOutput());
  // The utility ran in com0com's folder with the fixed install command.
  EXPECT_EQ(test::ReadFile(com0com / "seen.txt"),
            "install|PortName=COM#,PluginMode=no,ExclusiveMode=no|PortName=-,ExclusiveMode=yes,ri=ropen,PluginMode=no");
}

TEST_F(PairinstRunTest, OtherCommandLinesDoNothing) {
  const fs::path output = outFolder / "out.txt";
  for (const std::string& parameters :
       {"2 " + Quoted(output), std::string("1"), "1 " + Quoted(output) + " extra", std::string("")}) {
    SCOPED_TRACE(parameters);
    EXPECT_EQ(RunPairinst(parameters), "");
    EXPECT_FALSE(fs::exists(output));
  }
  EXPECT_FALSE(fs::exists(com0com / "calls.txt"));
}

TEST_F(PairinstRunTest, AMissingOutputFolderPrintsOneErrorLine) {
  const fs::path output = root.path() / "no such folder" / "out.txt";
  const std::string printed = RunPairinst("1 " + Quoted(output), kPairinstNoOutputFile);
  EXPECT_EQ(printed.rfind("EFCreateError: ", 0), 0u) << printed;
  EXPECT_EQ(printed.find('\n'), printed.size() - 1) << printed;
  EXPECT_FALSE(fs::exists(output));
}

// The output path lies in a folder of the unelevated caller's: whatever is there already is refused with
// the error line and left as it was, and a link's target is never written.
TEST_F(PairinstRunTest, WhatIsAlreadyAtTheOutputPathIsLeftAsItWas) {
  const fs::path victim = root.path() / "victim.txt";
  const struct {
    const char* name;
    std::function<bool(const fs::path&)> arrange;  // false: this system makes no such thing here
  } cases[] = {
      {"a file",
       [](const fs::path& output) {
         test::WriteFile(output, "an older file");
         return true;
       }},
      {"a link to a file",
       [&](const fs::path& output) {
         std::error_code error;
         fs::create_symlink(victim, output, error);
         return !error;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteFile(victim, "someone else's file");
    const fs::path output = outFolder / (std::string("~") + c.name + ".TMP");
    if (!c.arrange(output)) {
#ifdef _WIN32
      std::cout << "skipped: " << c.name << " (no symbolic links here)\n";
      continue;
#else
      FAIL() << "cannot arrange " << c.name;
#endif
    }
    const fs::file_type arranged = fs::symlink_status(output).type();

    const std::string printed = RunPairinst("1 " + Quoted(output), kPairinstNoOutputFile);

    const std::string line = "EFCreateError: Cannot create file \"" + PathUtf8(output) + "\"";
    EXPECT_TRUE(printed == line + "\n" || printed == line + "\r\n") << printed;
    EXPECT_EQ(fs::symlink_status(output).type(), arranged);
    EXPECT_EQ(test::ReadFile(victim), "someone else's file");
    if (arranged == fs::file_type::regular) {
      EXPECT_EQ(test::ReadFile(output), "an older file");
    }
  }
  // Without its output file the utility never ran: no pair is installed that its caller cannot learn of.
  EXPECT_FALSE(fs::exists(com0com / "seen.txt"));
}

TEST_F(PairinstRunTest, WithoutTheUtilityTheFileIsWrittenEmpty) {
  fs::remove(com0com / kSetupUtilityFile);
  const fs::path output = outFolder / "out.txt";
  EXPECT_EQ(RunPairinst("1 " + Quoted(output), kPairinstNoSetupUtility), "");
  ASSERT_TRUE(fs::exists(output));
  EXPECT_EQ(fs::file_size(output), 0u);
}

}  // namespace
}  // namespace orv
