// Fuzzes the status-escape parser over arbitrary chunk sequences with its state carried across chunks.
// Input: repeated [length byte][that many bytes]. Besides crashes it checks that cutting the stream
// into chunks changes neither the data bytes handed on nor the settings learnt.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "serial/LsrMstEscape.h"

namespace {

struct Outcome {
  std::string data;
  orv::LsrMstEscape escape;
};

void Check(bool condition) {
  if (!condition) std::abort();
}

void Bind(Outcome& o) {
  orv::InitLsrMstEscape(
      o.escape, nullptr,
      [](orv::TC0cCport*, bool, int32_t speed, int32_t dataBits, int32_t parity, int32_t stopBits) {
        Check(speed >= 0 && dataBits >= 0 && parity >= 0 && stopBits >= 0);
      },
      [&o](orv::TC0cCport*, int32_t count, const orv::ByteString& bytes) {
        Check(count > 0 && static_cast<size_t>(count) == bytes.size());
        o.data += bytes;
      });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  Outcome chunked, whole;
  Bind(chunked);
  Bind(whole);
  std::string stream;
  size_t at = 0;
  while (at < size) {
    const size_t n = std::min<size_t>(input[at], size - at - 1);
    const uint8_t* chunk = input + at + 1;
    orv::ParseLsrMstEscape(chunked.escape, chunk, n);
    Check(chunked.escape.state >= 0 && chunked.escape.state <= 2);
    Check(chunked.escape.subState >= 0 && chunked.escape.subState <= 4);
    stream.append(reinterpret_cast<const char*>(chunk), n);
    at += 1 + n;
  }
  orv::ParseLsrMstEscape(whole.escape, reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
  Check(chunked.data == whole.data);
  Check(chunked.escape.fOtherPortOpened == whole.escape.fOtherPortOpened);
  Check(chunked.escape.fOtherPortSpeed == whole.escape.fOtherPortSpeed);
  Check(chunked.escape.fOtherPortDataBits == whole.escape.fOtherPortDataBits);
  Check(chunked.escape.fOtherPortParity == whole.escape.fOtherPortParity);
  Check(chunked.escape.fOtherPortStopBits == whole.escape.fOtherPortStopBits);
  Check(chunked.escape.state == whole.escape.state && chunked.escape.subState == whole.escape.subState);
  return 0;
}
