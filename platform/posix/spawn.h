#pragma once
// Starting a program directly (posix_spawn with an argument array): no shell ever sees its path or
// its arguments, so blanks and quotes in them need no care.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orv {

struct SpawnRequest {
  std::filesystem::path program;
  std::vector<std::string> arguments;               // after the program's own name
  std::optional<std::filesystem::path> workFolder;  // the current folder of the new process
  int outputFd = -1;                                // when set, becomes its stdout and stderr
};

// Starts the program; throws EOSError with the system's text when it cannot be started.
pid_t SpawnProgram(const SpawnRequest& request);

// Waits for `pid` to end, without a time limit; returns its exit status (-1 when unknown).
int WaitForExit(pid_t pid);

}  // namespace orv
