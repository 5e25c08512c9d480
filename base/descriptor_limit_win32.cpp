#include "base/descriptor_limit.h"

namespace orv {

void RaiseDescriptorLimit() {}

}  // namespace orv
