#pragma once
// A request to stop the program from outside (SIGTERM, SIGINT) as a descriptor an event loop can
// watch: the window program closes its window when it becomes readable, as if the user had.

namespace orv {

// Installs the handlers once and returns the descriptor that becomes readable at a stop request;
// -1 where the platform has none (on Windows a window program is closed through its window).
int StopRequestDescriptor();

}  // namespace orv
