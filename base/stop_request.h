#pragma once
// A request to stop the program from outside (SIGTERM, SIGINT): a flag any wait can look at, and a
// descriptor an event loop can watch (the window program closes its window when it becomes readable,
// as if the user had).

namespace orv {

// Installs the handlers once and returns the descriptor that becomes readable at a stop request;
// -1 where the platform has none (on Windows a window program is closed through its window).
int StopRequestDescriptor();

// True once a stop was requested after StopRequestDescriptor installed the handlers. Any thread.
bool StopWasRequested();

// Empties the descriptor, so that a loop watching it is not woken again for requests already seen.
void DrainStopRequests();

// Waits until `descriptor` has input (or its end, or an error for the read to report); false when a stop
// is requested first. Where the platform cannot wait on both, true at once.
bool WaitForInputUnlessStopped(int descriptor);

}  // namespace orv
