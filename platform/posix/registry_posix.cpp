// The platform registry on Linux: the file-backed stand-in.
#include "platform/posix/pair_emulation/registry_standin.h"

namespace orv {

RegistryReader& SystemRegistry() {
  static RegistryStandInReader registry;
  return registry;
}

}  // namespace orv
