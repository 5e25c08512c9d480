// Arbitrary bytes from the relay socket through the frame reader: the first 16 bytes are the key, the
// rest is the stream. Every outcome must be a message or an exception, never a crash or a runaway.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "core/trafficMonU.h"
#include "relay/relay_codec.h"

namespace {

class StreamIo : public orv::RelayStreamIo {
 public:
  StreamIo(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  void ReadExactly(uint8_t* into, size_t count) override {
    if (size_ - at_ < count) throw std::runtime_error("end of stream");
    std::memcpy(into, data_ + at_, count);
    at_ += count;
  }
  void WriteAll(const uint8_t*, size_t) override {}
  bool done() const { return at_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16) return 0;
  orv::LogEnabled = (data[0] & 1) != 0;  // the read line with hello masking runs too
  const orv::ByteString key(reinterpret_cast<const char*>(data), 16);
  StreamIo io(data + 16, size - 16);
  auto hub = std::make_shared<orv::THubInfo>();
  auto slot = orv::NewConnection(orv::stTCPClient, hub, 1);
  while (!io.done()) {
    orv::TRelayMessageHeader header;
    orv::ByteString payload;
    try {
      orv::ReadRelayMessage(slot.get(), io, key, header, payload);
    } catch (const std::exception&) {
      break;
    }
    if (header.Length != payload.size()) __builtin_trap();
  }
  orv::TakePendingLogText();
  return 0;
}
