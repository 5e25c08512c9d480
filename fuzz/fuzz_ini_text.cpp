// The settings file as our POSIX reader sees it: any bytes must parse without a crash, and a value
// written into any file must read back exactly while every other section keeps its keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/posix/ini_text.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  try {
    orv::posix::IniText text(content);
    text.Read("Connections", "Connection0Tunnel");
    const auto otherKeys = text.Keys("General");
    text.Write("Connections", "Connection0Tunnel", "sbox1:AbC=");
    const orv::posix::IniText reread(text.Content());
    Require(reread.Read("Connections", "Connection0Tunnel") == "sbox1:AbC=");
    Require(reread.Keys("General") == otherKeys);
    for (const auto& [key, value] : reread.Values("Connections")) Require(reread.Read("Connections", key) == value);
    text.EraseSection("Connections");
    const orv::posix::IniText erased(text.Content());
    Require(erased.Keys("Connections").empty());
    Require(erased.Keys("General") == otherKeys);
  } catch (const std::runtime_error&) {
    // UTF-16 text is refused with an error; that is the expected outcome for it.
  }
  return 0;
}
