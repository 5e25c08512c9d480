/*
 * Tests the log path to the traffic monitor. While LogEnabled is set, WriteLog and
 * WriteConnectionLog add timestamped lines to a pending text. The monitor handle gets one
 * WM_LOG_PENDING post until that text is taken. Pending lines are capped, with a line counting
 * those cut. AppendLogBatch splits a taken text into memo lines and trims the memo when it grows
 * too long.
 */
#include "core/trafficMonU.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "support/test_support.h"

namespace orv {
namespace {

constexpr uint32_t kMonitor = 55;

class LogTest : public ::testing::Test {
 protected:
  // Drains any leftover text, points posts at kMonitor and turns logging on; the destructor turns
  // logging off and drains again, so no test sees another's lines or posts.
  LogTest() {
    TakePendingLogText();
    TrafficMonitorHandle = kMonitor;
    LogEnabled = true;
  }
  ~LogTest() override {
    LogEnabled = false;
    TakePendingLogText();
  }
  // The pending lines with their timestamps cut off.
  std::vector<std::string> Messages() {
    std::vector<std::string> memo;
    AppendLogBatch(memo, TakePendingLogText());
    // Cuts a fixed-width prefix the length of a sample stamp plus separator, which every timestamp
    // shares.
    for (auto& line : memo) line = line.substr(std::string("2020-02-05 13:07:09.042 : ").size());
    return memo;
  }

  test::RecordingSink sink;
  std::vector<PHubInfo> hubs;
};

TEST_F(LogTest, LineHasTimestampAndPostsToTheMonitor) {
  WriteLog("hello");
  const std::string text = TakePendingLogText();
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} : hello\n)"))) << text;
  EXPECT_EQ(sink.Count(kMonitor, WM_LOG_PENDING), 1);
}

TEST_F(LogTest, NothingKeptWhileOff) {
  LogEnabled = false;
  WriteLog("lost");
  WriteConnectionLog(nullptr, "lost too");
  LogEnabled = true;
  EXPECT_EQ(TakePendingLogText(), "");
  EXPECT_TRUE(sink.Posts().empty());
}

TEST(LogTimestampTest, Format) {
  // Local time differs by zone, so only the shape and the milliseconds are fixed.
  const std::string stamp = FormatLogTimestamp(1580908029042);
  // The argument ends in 042 ms, and 5 ms gives 005, so milliseconds are zero-padded to three
  // digits and followed by a blank.
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(20\d\d-\d\d-\d\d \d\d:\d\d:\d\d\.042 )"))) << stamp;
  EXPECT_TRUE(std::regex_match(FormatLogTimestamp(5), std::regex(R"(.*\.005 )")));
}

TEST_F(LogTest, SlotPrefixes) {
  PHubInfo hub3 = NewHub(hubs, 1);
  hub3->hubId = 3;
  auto com = NewConnection(stComPort, hub3, 1);
  com->PortName.Set("CNCB0");
  auto server1 = NewConnection(stTCPServer, hub3, 2);
  auto client = NewConnection(stTCPClient, hub3, 3);
  auto server2 = NewConnection(stTCPServer, hub3, 4);
  for (auto& s : {com, server1, client, server2}) AppendSlot(*hub3, s);
  auto orphanPort = NewConnection(stComPort, nullptr, 5);
  orphanPort->PortName.Set("CNCB7");
  auto orphanServer = NewConnection(stTCPServer, nullptr, 6);

  // A port is named by PortName. Servers are numbered by their order among servers only, so
  // server2 is "server 2" although it is the fourth slot. The client gets "tunnel" with an empty
  // number. Slots with no hub lose the "Tunnel N" part, and an orphan server shows 0.
  WriteConnectionLog(com, "R 414243");
  WriteConnectionLog(server2, "msg");
  WriteConnectionLog(server1, "msg");
  WriteConnectionLog(client, "msg");
  WriteConnectionLog(orphanPort, "msg");
  WriteConnectionLog(orphanServer, "msg");
  WriteConnectionLog(nullptr, "bare");
  EXPECT_THAT(Messages(),
              ::testing::ElementsAre("Tunnel 3 port CNCB0 R 414243", "Tunnel 3 server 2 msg", "Tunnel 3 server 1 msg",
                                     "Tunnel 3 tunnel  msg", " port CNCB7 msg", " server 0 msg", "bare"));
}

TEST_F(LogTest, ManyThreadsLogWithoutLoss) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 500; ++i) WriteLog("x");
    });
  for (auto& t : threads) t.join();
  // Four threads' 2000 lines all arrive, and only one post is made because nothing was taken in
  // between.
  EXPECT_EQ(Messages().size(), 2000u);
  EXPECT_EQ(sink.Count(kMonitor, WM_LOG_PENDING), 1) << "one notification while lines are pending";
}

// A monitor that does not take its lines holds back a bounded list: the newest lines, and one line
// saying how many went.
TEST_F(LogTest, PendingLinesAreBoundedAndTheCutIsReported) {
  const size_t written = kMaxPendingLogLines + kMaxPendingLogLines / 2;
  for (size_t i = 0; i < written; ++i) WriteLog("line " + std::to_string(i));
  const std::vector<std::string> lines = Messages();
  ASSERT_LE(lines.size(), kMaxPendingLogLines + 1);
  // The first kept line is the cut report, so lines.size() - 1 real lines were kept and the rest
  // of written were dropped.
  const size_t dropped = written - (lines.size() - 1);
  EXPECT_EQ(lines.front(), std::to_string(dropped) + " log lines dropped: the traffic monitor fell behind");
  EXPECT_EQ(lines[1], "line " + std::to_string(dropped)) << "the oldest go, in order";
  EXPECT_EQ(lines.back(), "line " + std::to_string(written - 1));
  EXPECT_EQ(sink.Count(kMonitor, WM_LOG_PENDING), 1);

  WriteLog("after the take");
  EXPECT_THAT(Messages(), ::testing::ElementsAre("after the take")) << "the report is made once";
  EXPECT_EQ(sink.Count(kMonitor, WM_LOG_PENDING), 2) << "a line after a take posts again";
}

std::vector<std::string> Lines(size_t count) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < count; ++i) lines.push_back("old" + std::to_string(i));
  return lines;
}

struct BatchCase {
  const char* name;
  size_t memoBefore;
  std::string text;
  bool shown;
  size_t memoAfter;
  std::string firstLine;
  std::string lastLine;
};

class LogBatchTest : public ::testing::TestWithParam<BatchCase> {};

TEST_P(LogBatchTest, Rule) {
  const BatchCase& c = GetParam();
  auto memo = Lines(c.memoBefore);
  EXPECT_EQ(AppendLogBatch(memo, c.text), c.shown);
  ASSERT_EQ(memo.size(), c.memoAfter);
  if (!memo.empty()) {
    EXPECT_EQ(memo.front(), c.firstLine);
    EXPECT_EQ(memo.back(), c.lastLine);
  }
}

// With 1000 old lines plus 1 new line, the 1001 lines stay. With 1001 old lines plus 2 new ones,
// the 1003 lines are cut to 902 by dropping the oldest 101. A batch with no text shows nothing and
// trims nothing, even when the memo is already 1500 long.
INSTANTIATE_TEST_SUITE_P(
    ShowPendingLines, LogBatchTest,
    ::testing::Values(BatchCase{"Empty", 5, "", false, 5, "old0", "old4"},
                      BatchCase{"OnlyBlanks", 5, " \r\n\t\n", false, 5, "old0", "old4"},
                      BatchCase{"TrailingBreakLeavesNoEmptyLine", 0, "a\nb\n", true, 2, "a", "b"},
                      BatchCase{"CrLfBreaks", 1, "a\r\nb\r\n", true, 3, "old0", "b"},
                      BatchCase{"ExactlyThousandNotTrimmed", 1000, "new\n", true, 1001, "old0", "new"},
                      BatchCase{"ThousandAndOneLoses101", 1001, "n1\nn2\n", true, 902, "old101", "n2"},
                      BatchCase{"NothingTrimmedForAnEmptyBatch", 1500, "\n", false, 1500, "old0", "old1499"}),
    test::ByCaseName());

TEST(HexTextTest, UpperCaseTwoDigitsPerByte) {
  // Each byte becomes two upper-case hex digits, zero bytes included; the explicit length of 4
  // keeps the leading zero byte in the string.
  EXPECT_EQ(HexText(std::string("\x00\x0f\xab\xff", 4)), "000FABFF");
  EXPECT_EQ(HexText(""), "");
}

}  // namespace
}  // namespace orv
