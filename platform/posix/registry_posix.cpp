// The platform registry on Linux: the file-backed stand-in.
#include "platform/posix/pair_emulation/registry_standin.h"

namespace orv {

TRegistryReader& SystemRegistry() {
  static TRegistryStandIn registry;
  return registry;
}

}  // namespace orv
