#pragma once
// The one type for raw bytes: relay frames and texts, keys, data queues and serial data.
#include <string>

namespace orv {

// Strings of 8-bit bytes, zeros included.
using ByteString = std::string;

}  // namespace orv
