#include "base/stop_request.h"

namespace orv {

int StopRequestDescriptor() { return -1; }

}  // namespace orv
