#pragma once
// A device set held in memory: how a source that is not SetupAPI presents its devices.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pairs/device_source.h"

namespace orv {

struct TDeviceRecord {
  std::string hardwareIds;              // each ID ended by a zero byte, the list by another
  std::optional<std::string> location;  // without its terminator; nullopt: the property cannot be read
  bool keyOpens = true;                 // whether the device's hardware key opens
  std::optional<uint32_t> portNum;      // "PortNum"
  std::optional<std::string> portName;  // "PortName", UTF-8
};

// The hardware ID list of one ID.
std::string HardwareIdList(std::string_view id);

class TInMemoryDeviceSet : public TDeviceSet {
 public:
  explicit TInMemoryDeviceSet(std::vector<TDeviceRecord> devices) : devices_(std::move(devices)) {}

  bool EnumDevice(uint32_t index) override;
  bool ReadProperty(TDeviceProperty which, std::span<char> buffer) override;
  std::unique_ptr<TDeviceKey> OpenDeviceKey() override;

 private:
  std::vector<TDeviceRecord> devices_;
  const TDeviceRecord* selected_ = nullptr;
};

}  // namespace orv
