#pragma once
// A device set held in memory: how a source that is not SetupAPI presents its devices.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pairs/device_source.h"

namespace orv {

struct DeviceRecord {
  std::string hardwareIds;              // each ID ended by a zero byte, the list by another
  std::optional<std::string> location;  // without its terminator; nullopt: the property cannot be read
  bool keyOpens = true;                 // whether the device's hardware key opens
  std::optional<uint32_t> portNum;      // "PortNum"
  std::optional<std::string> portName;  // "PortName", UTF-8
};

// The hardware ID list of one ID.
std::string HardwareIdList(std::string_view id);

class InMemoryDeviceSet : public DeviceSet {
 public:
  explicit InMemoryDeviceSet(std::vector<DeviceRecord> devices) : devices_(std::move(devices)) {}

  bool EnumDevice(uint32_t index) override;
  bool ReadProperty(DeviceProperty which, std::span<char> buffer) override;
  std::unique_ptr<DeviceKey> OpenDeviceKey() override;

 private:
  std::vector<DeviceRecord> devices_;
  const DeviceRecord* selected_ = nullptr;
};

}  // namespace orv
