#pragma once
// The real services of the window program: the platform's pairs, the slot workers, the user's
// settings file, the relay settings read at each use, and the background pair refresh.
#include <memory>

#include "ui/MainU.h"

namespace orv {

struct PlatformWindowParts {
  std::unique_ptr<PairAccess> pairs;
  std::unique_ptr<WorkerFactory> workers;
  WindowServices services;  // points into the parts above
};

// Sets the pair tools' message processing to keep the window alive and records the program's folder
// as the pair utility's folder (Linux) before it builds the parts.
PlatformWindowParts MakePlatformWindowParts();

}  // namespace orv
