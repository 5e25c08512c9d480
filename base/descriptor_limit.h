#pragma once
// A service with many connections holds more sockets than the usual soft limit of open files.
namespace orv {

// Raises this process's soft limit of open descriptors to its hard limit (nothing on Windows, which has
// no such limit for sockets). Failure leaves the limit as it was.
void RaiseDescriptorLimit();

}  // namespace orv
