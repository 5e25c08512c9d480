/*
 * Computes CRC-16/MODBUS bit by bit, shifting each byte in low bit first, without a lookup table.
 */
#include "relay/modbusCrc.h"

namespace orv {

uint16_t ModbusCrc16(const uint8_t* bytes, size_t count) noexcept {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < count; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : (crc >> 1);
  }
  return crc;
}

}  // namespace orv
