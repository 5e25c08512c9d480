/*
 * Checks ParseLineSettingsText on status lines of the form "PortOpened: True|False, Name=value,
 * ...". Each good text must give the open flag and, when the port is open, the LineSettings and
 * their LineSettingsSummary. Each bad text must be refused with exactly the given problem. Cases
 * are gtest value parameters named after their name field, so a failing case shows by that name.
 * The last test checks LoggableText, which escapes bytes and cuts long text for logs.
 */
#include "device-agent/line_settings_text.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace orv {
namespace {

// One text the parser must accept; line and summary are compared only when portOpened is true, so
// closed cases leave them empty.
struct GoodCase {
  const char* name;
  std::string text;
  bool portOpened;
  LineSettings line;
  const char* summary;
};

// Test names and failures show the case by its name.
void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.name; }

class GoodSettingsText : public ::testing::TestWithParam<GoodCase> {};

TEST_P(GoodSettingsText, IsRead) {
  const GoodCase& c = GetParam();
  std::string problem;
  const std::optional<LineSettingsText> read = ParseLineSettingsText(c.text, problem);
  // The parser's problem text is streamed on failure, so a refused good text shows why.
  ASSERT_TRUE(read) << problem;
  EXPECT_EQ(read->portOpened, c.portOpened);
  if (c.portOpened) {
    EXPECT_EQ(read->line, c.line);
    // The summary is the speed, a blank, then data bits, parity letter and stop bits: {19200, 7,
    // Even, 2} gives "19200 7E2".
    EXPECT_EQ(LineSettingsSummary(read->line), c.summary);
  }
}

// Beyond the plain cases, these are all accepted: a trailing " Force=true" after the last field,
// fields in any order, upper-case parity and a trailing "\r\n". 2147483647, the largest signed
// 32-bit value, is the top speed. With PortOpened: False the fields are not checked, so no fields
// at all, or Speed=0 with DataBits=3, still pass.
INSTANTIATE_TEST_SUITE_P(
    Texts, GoodSettingsText,
    ::testing::Values(
        GoodCase{"program_default",
                 "PortOpened: True, Speed=9600, DataBits=8, Parity=none, StopBits=1",
                 true,
                 {9600, 8, LineParity::None, 1},
                 "9600 8N1"},
        GoodCase{"seven_even_two",
                 "PortOpened: True, Speed=19200, DataBits=7, Parity=even, StopBits=2",
                 true,
                 {19200, 7, LineParity::Even, 2},
                 "19200 7E2"},
        GoodCase{"five_odd",
                 "PortOpened: True, Speed=110, DataBits=5, Parity=odd, StopBits=1",
                 true,
                 {110, 5, LineParity::Odd, 1},
                 "110 5O1"},
        GoodCase{"takeover_mark",
                 "PortOpened: True, Speed=115200, DataBits=8, Parity=none, StopBits=1 Force=true",
                 true,
                 {115200, 8, LineParity::None, 1},
                 "115200 8N1"},
        GoodCase{"odd_speed_any_order",
                 "PortOpened: True, StopBits=1, Parity=EVEN, DataBits=6, Speed=250000",
                 true,
                 {250000, 6, LineParity::Even, 1},
                 "250000 6E1"},
        GoodCase{"largest_speed",
                 "PortOpened: True, Speed=2147483647, DataBits=8, Parity=none, StopBits=1",
                 true,
                 {2147483647u, 8, LineParity::None, 1},
                 "2147483647 8N1"},
        GoodCase{"trailing_line_end",
                 "PortOpened: True, Speed=9600, DataBits=8, Parity=none, StopBits=1\r\n",
                 true,
                 {9600, 8, LineParity::None, 1},
                 "9600 8N1"},
        GoodCase{"closed", "PortOpened: False, Speed=9600, DataBits=8, Parity=none, StopBits=1", false, {}, ""},
        GoodCase{"closed_alone", "PortOpened: False", false, {}, ""},
        GoodCase{"closed_with_odd_fields", "PortOpened: False, Speed=0, DataBits=3", false, {}, ""}),
    [](const ::testing::TestParamInfo<GoodCase>& info) { return std::string(info.param.name); });

// One text the parser must refuse, with the exact problem it must report.
struct BadCase {
  const char* name;
  std::string text;
  const char* problem;
};

// Test names and failures show the case by its name.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadSettingsText : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadSettingsText, IsRefusedWithItsProblem) {
  const BadCase& c = GetParam();
  std::string problem;
  // The problem is compared in full, so any change to a message's wording fails these cases.
  EXPECT_FALSE(ParseLineSettingsText(c.text, problem));
  EXPECT_EQ(problem, c.problem);
}

// The rows cover a missing head and a head that runs on ("Falsely"), and an open port with fields
// missing. They cover each field out of range: Speed 0, negative or 2147483648, DataBits 4 or 9,
// parity mark, and StopBits 1.5. The rest are a field given twice, an unknown field, a field
// without '=', fields not separated by ", ", and bytes that show escaped in the problem.
INSTANTIATE_TEST_SUITE_P(
    Texts, BadSettingsText,
    ::testing::Values(
        BadCase{"empty", "", "it does not start with PortOpened: True or PortOpened: False"},
        BadCase{"no_head", "Speed=9600, DataBits=8, Parity=none, StopBits=1",
                "it does not start with PortOpened: True or PortOpened: False"},
        BadCase{"head_run_on", "PortOpened: Falsely", "it does not start with PortOpened: True or PortOpened: False"},
        BadCase{"open_without_fields", "PortOpened: True", "Speed is missing"},
        BadCase{"stop_bits_missing", "PortOpened: True, Speed=9600, DataBits=8, Parity=none", "StopBits is missing"},
        BadCase{"speed_zero", "PortOpened: True, Speed=0, DataBits=8, Parity=none, StopBits=1",
                "Speed must be a number from 1 to 2147483647"},
        BadCase{"speed_negative", "PortOpened: True, Speed=-9600, DataBits=8, Parity=none, StopBits=1",
                "Speed must be a number from 1 to 2147483647"},
        BadCase{"speed_too_large", "PortOpened: True, Speed=2147483648, DataBits=8, Parity=none, StopBits=1",
                "Speed must be a number from 1 to 2147483647"},
        BadCase{"data_bits_four", "PortOpened: True, Speed=9600, DataBits=4, Parity=none, StopBits=1",
                "DataBits must be 5, 6, 7 or 8"},
        BadCase{"data_bits_nine", "PortOpened: True, Speed=9600, DataBits=9, Parity=none, StopBits=1",
                "DataBits must be 5, 6, 7 or 8"},
        BadCase{"parity_mark", "PortOpened: True, Speed=9600, DataBits=8, Parity=mark, StopBits=1",
                "Parity must be none, odd or even"},
        BadCase{"stop_bits_one_and_half", "PortOpened: True, Speed=9600, DataBits=8, Parity=none, StopBits=1.5",
                "StopBits must be 1 or 2"},
        BadCase{"field_twice", "PortOpened: True, Speed=9600, Speed=9600, DataBits=8, Parity=none, StopBits=1",
                "Speed is given twice"},
        BadCase{"unknown_field", "PortOpened: True, Speed=9600, DataBits=8, Parity=none, StopBits=1, Flow=rts",
                "unknown field Flow"},
        BadCase{"field_without_value", "PortOpened: True, Speed", "field Speed has no '='"},
        BadCase{"no_separator", "PortOpened: True Speed=9600", "fields must follow \", \""},
        BadCase{"control_bytes_shown_escaped", std::string("PortOpened: True, Sp\x01\xFF=1", 25),
                "unknown field Sp\\x01\\xFF"}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

// LoggableText writes backslash, CR, LF and NUL as \x with two hex digits, so "a\b\r\n" plus a
// zero byte becomes "a\x5Cb\x0D\x0A\x00". Because the backslash itself is escaped, every backslash
// in the result starts an escape. With a limit of 10, 200 x's become ten x's followed by "...".
TEST(LoggableText, EscapesAndCuts) {
  EXPECT_EQ(LoggableText("plain text"), "plain text");
  EXPECT_EQ(LoggableText(std::string("a\\b\r\n\0", 6)), "a\\x5Cb\\x0D\\x0A\\x00");
  EXPECT_EQ(LoggableText(std::string(200, 'x'), 10), "xxxxxxxxxx...");
}

}  // namespace
}  // namespace orv
