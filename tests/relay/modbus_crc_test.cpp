#include "relay/modbusCrc.h"

#include <gtest/gtest.h>

#include <string>

namespace orv {
namespace {

uint16_t Crc(const std::string& s) { return ModbusCrc16(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

TEST(ModbusCrcTest, KnownAnswers) {
  EXPECT_EQ(Crc("123456789"), 0x4B37);  // the catalogued check value of CRC-16/MODBUS
  EXPECT_EQ(Crc(""), 0xFFFF);
  EXPECT_EQ(Crc(std::string("\x01\x03\x00\x00\x00\x01", 6)), 0x0A84);  // read holding register 0 of unit 1
}

}  // namespace
}  // namespace orv
