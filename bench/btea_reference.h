#pragma once
// The classic public-domain XXTEA routine, kept as the yardstick for relay/XXTEA's speed: n > 1
// enciphers n words in place, n < -1 deciphers -n words.
#include <cstdint>

extern "C" void btea_reference(uint32_t* v, int n, uint32_t const key[4]);
