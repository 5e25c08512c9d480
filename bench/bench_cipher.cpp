// The payload cipher's byte-level forms against the classic btea routine over the same words and key, for
// 1 KiB and 64 KiB of plaintext: the reference enciphers a ready word array in place, ours builds the
// result from the bytes as the relay codec calls it.
#include <benchmark/benchmark.h>

#include <vector>

#include "btea_reference.h"
#include "relay/XXTEA.h"

namespace orv {
namespace {

const std::string kKey = "0123456789abcdef";

std::string Payload(int64_t size) {
  std::string p(static_cast<size_t>(size), '\0');
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(i * 31);
  return p;
}

void KeyWords(uint32_t (&k)[4]) {
  const XXTEA::Words w = XXTEA::BytesToWords(kKey, false);
  for (int i = 0; i < 4; ++i) k[i] = w[i];
}

// The words EncryptBytes enciphers: the plaintext and its length word.
void BM_ReferenceEncrypt(benchmark::State& state) {
  XXTEA::Words v = XXTEA::BytesToWords(Payload(state.range(0)), true);
  uint32_t k[4];
  KeyWords(k);
  for (auto _ : state) {
    btea_reference(v.data(), static_cast<int>(v.size()), k);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The words DecryptBytes deciphers: the enciphered plaintext and length word.
void BM_ReferenceDecrypt(benchmark::State& state) {
  XXTEA::Words v = XXTEA::BytesToWords(XXTEA::EncryptBytes(Payload(state.range(0)), kKey), false);
  uint32_t k[4];
  KeyWords(k);
  for (auto _ : state) {
    btea_reference(v.data(), -static_cast<int>(v.size()), k);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_EncryptBytes(benchmark::State& state) {
  const std::string payload = Payload(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(XXTEA::EncryptBytes(payload, kKey));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_DecryptBytes(benchmark::State& state) {
  const std::string cipher = XXTEA::EncryptBytes(Payload(state.range(0)), kKey);
  for (auto _ : state) benchmark::DoNotOptimize(XXTEA::DecryptBytes(cipher, kKey));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_ReferenceEncrypt)->Arg(1024)->Arg(65536);
BENCHMARK(BM_EncryptBytes)->Arg(1024)->Arg(65536);
BENCHMARK(BM_ReferenceDecrypt)->Arg(1024)->Arg(65536);
BENCHMARK(BM_DecryptBytes)->Arg(1024)->Arg(65536);

}  // namespace
}  // namespace orv
