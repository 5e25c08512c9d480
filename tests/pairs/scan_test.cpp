// The pair inventory built from tables of devices.
#include <gtest/gtest.h>

#include "pair_fakes.h"
#include "pairs/c0c.h"
#include "support/test_support.h"

namespace orv {
namespace {

using test::BusDevice;
using test::FakeDeviceSource;
using test::OtherDevice;
using test::PortDevice;

// One expected inventory entry: pair number, A-side port name and B-side name. An empty string
// stands for a side that has no name.
struct ExpectedPair {
  int32_t id;
  std::string human;
  std::string hidden;
  bool operator==(const ExpectedPair&) const = default;
};

// gtest calls this to print values in failure messages.
void PrintTo(const ExpectedPair& pair, std::ostream* out) {
  *out << "{" << pair.id << ", \"" << pair.human << "\", \"" << pair.hidden << "\"}";
}

struct ScanCase {
  const char* name;
  std::vector<DeviceRecord> devices;
  std::vector<ExpectedPair> expected;
};

void PrintTo(const ScanCase& c, std::ostream* out) { *out << c.name; }

// Builds a device from a raw hardware-id list, with entries separated by NUL and ended by a double
// NUL. Its key opens, the fourth field is empty, and the port name is COM9. The cases using it
// show the rules. Only the first id counts. That id matches by case-sensitive substring, so
// "x_root\com0com_y" matches. A list too long for the buffer reads as nothing, even when its first
// id matches.
DeviceRecord WithHardwareIds(std::string ids, const std::string& location) {
  return {std::move(ids), location, true, std::nullopt, std::string("COM9")};
}

DeviceRecord KeyClosed(DeviceRecord device) {
  device.keyOpens = false;
  return device;
}

DeviceRecord NoLocation(DeviceRecord device) {
  device.location.reset();
  return device;
}

// A device joins the pair numbered after CNCA or CNCB in its location, and pairs keep the order
// first seen. For example, in the interleaved case CNCA2 creates pair 2 before BusDevice(0)
// creates pair 0. Trailing blanks are dropped ("CNCB4  " gives "CNCB4"), but inner blanks stay
// ("CNCB 12"). The first B location seen keeps its name unless a bus device n sets "CNCBn",
// whatever the bus device's own location says. A 19-character port name fits, while a 20-character
// one reads as empty.
const ScanCase kScanCases[] = {
    {"NoCom0com", {OtherDevice("ACPI\\PNP0501", "CNCA0"), OtherDevice("USB\\VID_0403", "Port_#0001")}, {}},
    {"CompletePair", {BusDevice(0), PortDevice("CNCA0", "COM5"), PortDevice("CNCB0", "-")}, {{0, "COM5", "CNCB0"}}},
    {"ASideWithoutPortName",
     {BusDevice(3), PortDevice("CNCA3", std::nullopt), PortDevice("CNCB3", "-")},
     {{3, "", "CNCB3"}}},
    {"ASideMissing", {PortDevice("CNCB3", "-"), BusDevice(3)}, {{3, "", "CNCB3"}}},
    {"OnlyThePortNumDevice", {BusDevice(7)}, {{7, "", "CNCB7"}}},
    {"OnlyTheASide", {PortDevice("CNCA2", "COM3")}, {{2, "COM3", ""}}},
    {"BSideFirst", {PortDevice("CNCB1", "-"), PortDevice("CNCA1", "COM4"), BusDevice(1)}, {{1, "COM4", "CNCB1"}}},
    {"ASideFirst", {PortDevice("CNCA1", "COM4"), BusDevice(1), PortDevice("CNCB1", "-")}, {{1, "COM4", "CNCB1"}}},
    {"InterleavedPairsKeepFirstSeenOrder",
     {PortDevice("CNCA2", "COM7"), BusDevice(0), PortDevice("CNCB2", "-"), BusDevice(2), PortDevice("CNCA0", "COM6"),
      PortDevice("CNCB0", "-"), OtherDevice("PCI\\VEN_8086", "PCI bus 0")},
     {{2, "COM7", "CNCB2"}, {0, "COM6", "CNCB0"}}},
    {"BlanksBetweenPrefixAndNumber", {PortDevice("CNCB 12", "-")}, {{12, "", "CNCB 12"}}},
    {"BlanksAfterTheNumber", {PortDevice("CNCB4  ", "-"), PortDevice("CNCA4\t", "COM8")}, {{4, "COM8", "CNCB4"}}},
    {"LaterBLocationDoesNotOverwrite", {PortDevice("CNCB 4", "-"), PortDevice("CNCB4", "-")}, {{4, "", "CNCB 4"}}},
    {"PortNumDeviceAlwaysSetsTheBName", {PortDevice("CNCB 4", "-"), BusDevice(4)}, {{4, "", "CNCB4"}}},
    {"PortNumDeviceIgnoresItsLocation",
     {{HardwareIdList("root\\com0com"), "CNCA9", true, 5u, "COM1"}},
     {{5, "", "CNCB5"}}},
    {"HardwareIdListLongerThanTheBuffer",
     {WithHardwareIds(std::string("Vendor\\Some_Long_Device_Name") + '\0' + "com0com\\port" + '\0' + '\0', "CNCA1")},
     {}},
    {"FirstIdMatchesButTheListIsTooLong",
     {WithHardwareIds(std::string("com0com\\port") + '\0' + "Vendor\\Some_Long_Device_Name" + '\0' + '\0', "CNCA1")},
     {}},
    {"OnlyTheFirstHardwareIdCounts",
     {WithHardwareIds(std::string("Vendor\\Dev") + '\0' + "com0com\\port" + '\0' + '\0', "CNCA1")},
     {}},
    {"HardwareIdAsSubstring", {WithHardwareIds(HardwareIdList("x_root\\com0com_y"), "CNCA1")}, {{1, "COM9", ""}}},
    {"HardwareIdIsCaseSensitive", {WithHardwareIds(HardwareIdList("ROOT\\COM0COM"), "CNCA1")}, {}},
    {"LocationWithoutCnc", {PortDevice("Port_#0001", "COM2")}, {}},
    {"UnreadableLocation", {NoLocation(PortDevice("CNCA1", "COM2"))}, {}},
    {"KeyThatDoesNotOpen", {KeyClosed(PortDevice("CNCA6", "COM2")), KeyClosed(BusDevice(6))}, {{6, "", ""}}},
    {"PortNameOf19CharactersFits", {PortDevice("CNCA1", "COM_nineteen_chars_")}, {{1, "COM_nineteen_chars_", ""}}},
    {"PortNameOf20CharactersReadsEmpty", {PortDevice("CNCA1", "COM_twenty_chars_xyz")}, {{1, "", ""}}},
    {"CyrillicPortName", {PortDevice("CNCA1", "Порт1")}, {{1, "Порт1", ""}}},
    {"LargestPairNumber", {BusDevice(2147483647)}, {{2147483647, "", "CNCB2147483647"}}},
};

class ScanTable : public ::testing::TestWithParam<ScanCase> {};

// Builds the inventory over the fake source and compares the pair list in order. Every expected
// number must be findable and -1 never is.
TEST_P(ScanTable, BuildsTheExpectedPairs) {
  FakeDeviceSource source(GetParam().devices);
  TC0cPortsHandler handler(PairServices{&source, nullptr, nullptr, nullptr, {}});

  std::vector<ExpectedPair> got;
  for (const auto& pair : handler.pairList()) got.push_back({pair->PairId, pair->ComHuman, pair->ComHidden});
  EXPECT_EQ(got, GetParam().expected);
  for (const ExpectedPair& pair : GetParam().expected) {
    ASSERT_NE(handler.findPairByPairId(pair.id), nullptr);
    EXPECT_EQ(handler.findPairByPairId(pair.id)->PairId, pair.id);
  }
  EXPECT_EQ(handler.findPairByPairId(-1), nullptr);
  // Every device resource was given back.
  EXPECT_EQ(source.functionsHeld.load(), 0);
  // Every counter must be back at zero. A leaked device set or registry key would leave one of
  // them raised.
  EXPECT_EQ(source.setsOpen.load(), 0);
  EXPECT_EQ(source.keysOpen.load(), 0);
  EXPECT_EQ(source.useWithoutFunctions.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Devices, ScanTable, ::testing::ValuesIn(kScanCases), test::ByCaseName());

struct ErrorCase {
  const char* name;
  DeviceRecord device;
};

void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.name; }

// Each of these makes the scan throw EConvertError rather than skip the device. The triggers are a
// location containing CNC with a missing, signed, non-numeric or doubled number, a number above
// 2147483647, and bus numbers from 0x80000000 up, which do not fit an int32.
const ErrorCase kErrorCases[] = {
    {"NothingAfterThePrefix", PortDevice("CNCA", "COM1")}, {"LettersInTheNumber", PortDevice("CNCAx1", "COM1")},
    {"CncNotAtTheStart", PortDevice("xCNCA5", "COM1")},    {"NegativeNumber", PortDevice("CNCA-1", "COM1")},
    {"TwoNumbers", PortDevice("CNCB 1 2", "-")},           {"NumberTooLarge", PortDevice("CNCA2147483648", "COM1")},
    {"PortNumTooLarge", BusDevice(0x80000000u)},           {"PortNumAllBitsSet", BusDevice(0xFFFFFFFFu)},
};

class ScanErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ScanErrors, StopTheScanAndReleaseEverything) {
  // The bad device sits between two good ones, so the throw comes mid-enumeration with one device
  // already read. Everything opened so far must still be released.
  FakeDeviceSource source({BusDevice(0), GetParam().device, BusDevice(1)});
  EXPECT_THROW(TC0cPortsHandler(PairServices{&source, nullptr, nullptr, nullptr, {}}), EConvertError);
  EXPECT_EQ(source.functionsHeld.load(), 0);
  EXPECT_EQ(source.setsOpen.load(), 0);
  EXPECT_EQ(source.keysOpen.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Devices, ScanErrors, ::testing::ValuesIn(kErrorCases), test::ByCaseName());

TEST(Scan, WithoutDeviceFunctionsTheInventoryIsEmpty) {
  FakeDeviceSource source({BusDevice(0)});
  // Without device functions, no device set is ever built and the inventory is simply empty.
  source.functionsAvailable = false;
  TC0cPortsHandler handler(PairServices{&source, nullptr, nullptr, nullptr, {}});
  EXPECT_TRUE(handler.pairList().empty());
  EXPECT_EQ(source.setsBuilt.load(), 0);
}

TEST(Scan, WithoutADeviceSetTheInventoryIsEmptyAndTheFunctionsAreReleased) {
  FakeDeviceSource source({BusDevice(0)});
  // Even when no device set can be had, the functions already acquired must be given back.
  source.setAvailable = false;
  TC0cPortsHandler handler(PairServices{&source, nullptr, nullptr, nullptr, {}});
  EXPECT_TRUE(handler.pairList().empty());
  EXPECT_EQ(source.functionsHeld.load(), 0);
}

TEST(Scan, FindReturnsNothingForUnknownNumbersAndMinusOne) {
  FakeDeviceSource source({BusDevice(0), BusDevice(3)});
  TC0cPortsHandler handler(PairServices{&source, nullptr, nullptr, nullptr, {}});
  EXPECT_EQ(handler.findPairByPairId(-1), nullptr);
  EXPECT_EQ(handler.findPairByPairId(1), nullptr);
  // Pair 3 is the second pair found, so it sits at index 1. Number 1 exists only as a list
  // position, not as a pair number.
  EXPECT_EQ(handler.findPairByPairId(3), handler.pairList()[1].get());
}

// A scan that starts while another is in the middle of its device loop (as a background refresh does
// during an installation's rescan): both finish with every device readable and everything released.
TEST(Scan, OverlappingScansKeepTheFunctionsUsableUntilEachEnds) {
  FakeDeviceSource source({BusDevice(0), PortDevice("CNCA0", "COM5"), BusDevice(1)});
  std::unique_ptr<TC0cPortsHandler> inner;
  bool started = false;
  // When the outer scan reaches device index 1, this hook runs a complete inner scan from inside
  // it. `started` stops the inner scan's own index 1 from triggering yet another.
  source.onEnumDevice = [&](uint32_t index) {
    if (index != 1 || started) return;
    started = true;
    inner = std::make_unique<TC0cPortsHandler>(PairServices{&source, nullptr, nullptr, nullptr, {}});
  };
  TC0cPortsHandler outer(PairServices{&source, nullptr, nullptr, nullptr, {}});

  ASSERT_NE(inner, nullptr);
  // Both scans saw all three devices: two pairs, with pair 0 named COM5 and pair 1 given CNCB1 by
  // its bus device.
  for (const TC0cPortsHandler* handler : {&outer, inner.get()}) {
    ASSERT_EQ(handler->pairList().size(), 2u);
    EXPECT_EQ(handler->findPairByPairId(0)->ComHuman, "COM5");
    EXPECT_EQ(handler->findPairByPairId(1)->ComHidden, "CNCB1");
  }
  EXPECT_EQ(source.useWithoutFunctions.load(), 0);
  EXPECT_EQ(source.functionsHeld.load(), 0);
  EXPECT_EQ(source.setsOpen.load(), 0);
}

}  // namespace
}  // namespace orv
