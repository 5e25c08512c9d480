// Throughput of the payload cipher alone and of the frame codec around it (write and read), for
// payloads of 16 B, 1 KiB and 64 KiB (the largest that one message can carry). Logging is off, as it is
// whenever the traffic monitor is closed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <stdexcept>

#include "relay/XXTEA.h"
#include "relay/relay_codec.h"

namespace orv {
namespace {

const ByteString kKey = "0123456789abcdef";
constexpr int64_t kLargest = 65000;  // 64 KiB less room for the length word and the fragment limit

ByteString Payload(int64_t size) {
  ByteString p(static_cast<size_t>(size), '\0');
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(i * 31);
  return p;
}

class NullIo : public RelayStreamIo {
 public:
  void ReadExactly(uint8_t* into, size_t count) override {
    if (input.size() - at < count) at = 0;
    std::copy_n(input.data() + at, count, into);
    at += count;
  }
  void WriteAll(const uint8_t* bytes, size_t count) override {
    benchmark::DoNotOptimize(bytes);
    written += count;
  }
  std::string input;
  size_t at = 0, written = 0;
};

void BM_CipherEncrypt(benchmark::State& state) {
  const ByteString payload = Payload(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(XXTEA::EncryptBytes(payload, kKey));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_CipherDecrypt(benchmark::State& state) {
  const ByteString cipher = XXTEA::EncryptBytes(Payload(state.range(0)), kKey);
  for (auto _ : state) benchmark::DoNotOptimize(XXTEA::DecryptBytes(cipher, kKey));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_CodecWrite(benchmark::State& state) {
  const ByteString payload = Payload(state.range(0));
  auto hub = std::make_shared<THubInfo>();
  auto slot = NewConnection(stTCPClient, hub, 1);
  NullIo io;
  for (auto _ : state) WriteRelayMessage(slot.get(), io, 5, payload, kKey);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_CodecRead(benchmark::State& state) {
  auto hub = std::make_shared<THubInfo>();
  auto slot = NewConnection(stTCPClient, hub, 1);
  struct Capture : RelayStreamIo {
    void ReadExactly(uint8_t*, size_t) override { throw std::logic_error("write only"); }
    void WriteAll(const uint8_t* b, size_t n) override { wire.append(reinterpret_cast<const char*>(b), n); }
    std::string wire;
  } capture;
  WriteRelayMessage(nullptr, capture, 5, Payload(state.range(0)), kKey);
  NullIo io;
  io.input = capture.wire;
  TRelayMessageHeader header;
  ByteString payload;
  for (auto _ : state) {
    io.at = 0;
    ReadRelayMessage(slot.get(), io, kKey, header, payload);
    benchmark::DoNotOptimize(payload.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_CipherEncrypt)->Arg(16)->Arg(1024)->Arg(kLargest);
BENCHMARK(BM_CipherDecrypt)->Arg(16)->Arg(1024)->Arg(kLargest);
BENCHMARK(BM_CodecWrite)->Arg(16)->Arg(1024)->Arg(kLargest);
BENCHMARK(BM_CodecRead)->Arg(16)->Arg(1024)->Arg(kLargest);

}  // namespace
}  // namespace orv
