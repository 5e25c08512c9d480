#pragma once
// CRC-16/MODBUS: initial value 0xFFFF, reflected polynomial 0xA001, no final xor.
#include <cstddef>
#include <cstdint>

namespace orv {

uint16_t ModbusCrc16(const uint8_t* bytes, size_t count) noexcept;

}  // namespace orv
