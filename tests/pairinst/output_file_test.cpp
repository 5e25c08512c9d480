// The installer's output file on this platform (natively, or under Wine for the Windows build): only a
// path with nothing at it is written; whatever is there already is refused and left as it was.
#include "pairinst/output_file.h"

#include <gtest/gtest.h>

#include <functional>
#include <system_error>

#include "pairs/pair_fakes.h"
#include "support/test_support.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

// The folder of one case: the output path, and a file of someone else's that a link may lead to.
struct Place {
  fs::path output;
  fs::path victim;
  fs::path missing;  // a path in the folder where nothing is
};

struct OutputCase {
  const char* name;
  // Puts something at the output path, or moves the path; false when this system cannot make it
  // (links on Windows without the right to make them).
  std::function<bool(Place&)> arrange;
  OutputFileResult expected;
};

void PrintTo(const OutputCase& c, std::ostream* out) { *out << c.name; }

bool Link(const fs::path& target, const fs::path& link) {
  std::error_code error;
  fs::create_symlink(target, link, error);
  return !error;
}

const OutputCase kOutputCases[] = {
    {"NothingThere", [](Place&) { return true; }, OutputFileResult::Written},
    {"AFile",
     [](Place& p) {
       test::WriteFile(p.output, "an older file");
       return true;
     },
     OutputFileResult::NotCreated},
    {"ALinkToAFile", [](Place& p) { return Link(p.victim, p.output); }, OutputFileResult::NotCreated},
    {"ALinkToNothing", [](Place& p) { return Link(p.missing, p.output); }, OutputFileResult::NotCreated},
    {"AFolder", [](Place& p) { return fs::create_directory(p.output); }, OutputFileResult::NotCreated},
    {"NoFolder",
     [](Place& p) {
       p.output = p.output.parent_path() / "no such folder" / p.output.filename();
       return true;
     },
     OutputFileResult::NotCreated},
};

class OutputFileTest : public ::testing::TestWithParam<OutputCase> {};

TEST_P(OutputFileTest, OnlyANewFileIsWritten) {
  test::TempDir root("orv output");
  const std::string victimText = "someone else's file";
  Place place{root.path() / "~1A2B.TMP", root.path() / "victim's file", root.path() / "nowhere.txt"};
  test::WriteFile(place.victim, victimText);
  if (!GetParam().arrange(place)) {
#ifdef _WIN32
    GTEST_SKIP() << "this system makes no symbolic link here";
#else
    FAIL() << "cannot arrange the case";
#endif
  }
  const fs::file_type arranged = fs::symlink_status(place.output).type();
  // More than one pipe's worth, with the bytes a text mode would change.
  std::string bytes(300000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = "ab\r\n\0\xFF"[i % 6];

  EXPECT_EQ(PlatformOutputFileWriter().CreateNew(place.output, bytes), GetParam().expected);

  EXPECT_EQ(test::ReadFile(place.victim), victimText);
  EXPECT_FALSE(fs::exists(place.missing));
  if (GetParam().expected == OutputFileResult::Written) {
    EXPECT_TRUE(test::ReadFile(place.output) == bytes);
#ifndef _WIN32
    EXPECT_EQ(fs::status(place.output).permissions(), fs::perms::owner_read | fs::perms::owner_write);
#endif
  } else {
    EXPECT_EQ(fs::symlink_status(place.output).type(), arranged);
    if (arranged == fs::file_type::regular) {
      EXPECT_EQ(test::ReadFile(place.output), "an older file");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AtTheOutputPath, OutputFileTest, ::testing::ValuesIn(kOutputCases), test::ByCaseName());

}  // namespace
}  // namespace orv
