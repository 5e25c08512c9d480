// Arbitrary bytes on the relay service's device port: the identity line, then the agent's frames.
// Every outcome must be a verdict within the bytes given, never a read past them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "relay/device_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  orv::DeviceHello hello;
  size_t length = 0;
  if (orv::ScanDeviceHello(input, hello, length) != orv::HelloScan::Complete) return 0;
  if (length > input.size() || !orv::ValidDeviceIdentity(hello.identity)) __builtin_trap();
  input.remove_prefix(length);
  for (;;) {
    orv::DeviceFrame frame;
    if (orv::ScanDeviceFrame(input, frame, length) != orv::FrameScan::Complete) return 0;
    if (length > input.size() || frame.payload.size() + orv::kDeviceFrameHeader != length) __builtin_trap();
    input.remove_prefix(length);
  }
}
