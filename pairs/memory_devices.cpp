/*
 * Presents a list of DeviceRecord values as a DeviceSet, so the pair scan can run without
 * SetupAPI. EnumDevice moves a selection pointer over the vector, and ReadProperty and
 * OpenDeviceKey answer from the selected record with the same fixed-buffer rules as the Windows
 * calls. Each key it opens reads PortNum and PortName straight from that record.
 */
#include "pairs/memory_devices.h"

#include "base/text_codec.h"

namespace orv {
namespace {

class InMemoryKey : public DeviceKey {
 public:
  // Holds a reference into the set's vector, so a key must not outlive the set that opened it.
  explicit InMemoryKey(const DeviceRecord& device) : device_(device) {}

  std::optional<uint32_t> ReadDword(const char* name) override {
    // Every other name reads as missing, whether or not the record has a value.
    return std::string_view(name) == "PortNum" ? device_.portNum : std::nullopt;
  }

  bool ReadString(const char* name, std::span<char16_t> buffer) override {
    if (std::string_view(name) != "PortName" || !device_.portName) return false;
    std::u16string value = Utf8ToUtf16(*device_.portName);
    // The terminator is counted before the fit check, so a 4-unit name needs a buffer of at least
    // 5.
    value.push_back(u'\0');
    return CopyIfFits(std::u16string_view(value), buffer);
  }

 private:
  const DeviceRecord& device_;
};

}  // namespace

// One ID gives one zero byte ending it and one ending the list: "COM1" gives "COM1\0\0".
std::string HardwareIdList(std::string_view id) {
  std::string list(id);
  list.append(2, '\0');
  return list;
}

bool InMemoryDeviceSet::EnumDevice(uint32_t index) {
  // An index past the end clears the selection, so later reads and key opens fail until a valid
  // index is selected.
  selected_ = index < devices_.size() ? &devices_[index] : nullptr;
  return selected_ != nullptr;
}

bool InMemoryDeviceSet::ReadProperty(DeviceProperty which, std::span<char> buffer) {
  if (!selected_) return false;
  switch (which) {
    case DeviceProperty::HardwareId:
      return CopyIfFits(std::string_view(selected_->hardwareIds), buffer);
    case DeviceProperty::LocationInformation: {
      if (!selected_->location) return false;
      const std::string value = *selected_->location + '\0';
      return CopyIfFits(std::string_view(value), buffer);
    }
  }
  return false;
}

std::unique_ptr<DeviceKey> InMemoryDeviceSet::OpenDeviceKey() {
  if (!selected_ || !selected_->keyOpens) return nullptr;
  return std::make_unique<InMemoryKey>(*selected_);
}

}  // namespace orv
