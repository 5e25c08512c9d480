#pragma once
// The present devices of the machine, as the pair scan reads them: per device its hardware IDs, its
// location text and two values of its device registry key. Windows answers from SetupAPI; elsewhere
// a source presents our own pairs the way com0com's devices look.
//
// Reads go into caller-owned fixed buffers, as the Windows calls do: a value that does not fit is not
// read at all, so the scan's buffer sizes decide what a long value turns into.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace orv {

enum class DeviceProperty : uint32_t {
  HardwareId = 1,            // a list of texts, each ended by a zero byte, the list by another
  LocationInformation = 13,  // one text ended by a zero byte
};

// A device's hardware registry key; closed when destroyed.
class DeviceKey {
 public:
  virtual ~DeviceKey() = default;
  // The 4-byte value `name`; nullopt when it cannot be read.
  virtual std::optional<uint32_t> ReadDword(const char* name) = 0;
  // The string value `name` with its terminator into `buffer`; false (buffer untouched) when it cannot
  // be read or does not fit.
  virtual bool ReadString(const char* name, std::span<char16_t> buffer) = 0;
};

// One built set of present devices; released when destroyed. Used by one thread.
class DeviceSet {
 public:
  virtual ~DeviceSet() = default;
  // Selects the device at `index`; false past the last device.
  virtual bool EnumDevice(uint32_t index) = 0;
  // The selected device's property `which`, its terminators included, into `buffer`; false (buffer
  // untouched) when it cannot be read or does not fit.
  virtual bool ReadProperty(DeviceProperty which, std::span<char> buffer) = 0;
  // The selected device's hardware key; null when it cannot be opened.
  virtual std::unique_ptr<DeviceKey> OpenDeviceKey() = 0;
};

// Any thread may scan; several scans may run at once.
class DeviceSource {
 public:
  virtual ~DeviceSource() = default;
  // Makes the device functions usable for one scan; false when they are not available. Every true is
  // matched by one ReleaseFunctions when that scan ends, and the functions stay usable while any scan
  // holds them.
  virtual bool AcquireFunctions() = 0;
  virtual void ReleaseFunctions() = 0;
  // Builds the set of present devices of all classes; null when it cannot be built.
  virtual std::unique_ptr<DeviceSet> OpenPresentDevices() = 0;
};

// For sources that hold their values in memory: copies `value` (terminators included) into `buffer`
// when it fits, as a fixed-buffer read does; false otherwise.
template <typename Char>
bool CopyIfFits(std::basic_string_view<Char> value, std::span<Char> buffer) {
  if (value.size() > buffer.size()) return false;
  std::copy(value.begin(), value.end(), buffer.begin());
  return true;
}

}  // namespace orv
