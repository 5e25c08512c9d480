// The command line of orvalis-tunnel-headless.
#include "app/headless/headless_options.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

// Each mode comes from its option alone. The config path keeps its blank because it arrives as one
// argument, and "-h" is a second spelling of help.
TEST(HeadlessOptions, GoodCommandLines) {
  std::string error;
  const auto run = ParseHeadlessOptions({"--config", "/tmp/a b.cfg", "--log"}, error);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->mode, HeadlessOptions::Mode::Run);
  EXPECT_EQ(run->config, "/tmp/a b.cfg");
  EXPECT_TRUE(run->log);
  const auto remove = ParseHeadlessOptions({"--remove", "3"}, error);
  ASSERT_TRUE(remove);
  EXPECT_EQ(remove->mode, HeadlessOptions::Mode::Remove);
  EXPECT_EQ(remove->removeNumber, 3);
  EXPECT_EQ(ParseHeadlessOptions({"--add"}, error)->mode, HeadlessOptions::Mode::Add);
  EXPECT_EQ(ParseHeadlessOptions({"--list"}, error)->mode, HeadlessOptions::Mode::List);
  EXPECT_EQ(ParseHeadlessOptions({"--version"}, error)->mode, HeadlessOptions::Mode::Version);
  EXPECT_EQ(ParseHeadlessOptions({"--help"}, error)->mode, HeadlessOptions::Mode::Help);
  EXPECT_EQ(ParseHeadlessOptions({"-h"}, error)->mode, HeadlessOptions::Mode::Help);
}

// Missing operands, a remove number of 0 or with trailing letters, two modes at once and a bare
// word are each refused with a message.
TEST(HeadlessOptions, BadCommandLinesAreRefusedWithoutEchoingThem) {
  const std::vector<std::vector<std::string>> bad = {
      {"--config"},        {"--remove"},        {"--remove", "0"},
      {"--remove", "2x"},  {"--add", "--list"}, {"--version", "--list"},
      {"--help", "--add"}, {"SECRET-KEY"},
  };
  for (const auto& args : bad) {
    std::string error;
    EXPECT_FALSE(ParseHeadlessOptions(args, error)) << args.front();
    EXPECT_FALSE(error.empty());
    // The bare word must not appear in the message, so a secret typed on the command line by
    // mistake is not echoed back.
    EXPECT_EQ(error.find("SECRET"), std::string::npos);
  }
}

}  // namespace
}  // namespace orv
