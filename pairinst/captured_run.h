#pragma once
// Running a program with its standard output and standard error captured through one pipe.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

struct CapturedRun {
  bool started = false;
  std::string output;  // what the program wrote to stdout and stderr, in arrival order, bytes unchanged
  int exitCode = -1;   // when started
};

class CapturedRunner {
 public:
  virtual ~CapturedRunner() = default;
  // Starts `program` (never through a shell) with `arguments`, split at blanks outside double quotes,
  // in the folder `workFolder`, with this program's standard input; reads the pipe in chunks of at
  // most 255 bytes until every writer has ended, then waits for the program without a time limit.
  // A program that does not start gives started == false and no output.
  virtual CapturedRun Run(const std::filesystem::path& program, std::string_view arguments,
                          const std::filesystem::path& workFolder) = 0;
};

// The largest piece read from the pipe at once.
inline constexpr size_t kCaptureChunkBytes = 255;
// Output beyond this is read and dropped, so a runaway program cannot exhaust memory.
inline constexpr size_t kMaxCapturedBytes = 16 * 1024 * 1024;

// The platform's runner: CreateProcess with an inheritable pipe on Windows, spawn and a pipe elsewhere.
CapturedRunner& SystemCapturedRunner();

// This program's arguments without its own name, as UTF-8. Windows splits its own command line at
// blanks outside double quotes; elsewhere the arguments arrive split already.
std::vector<std::string> ProgramArguments(int argc, char** argv);

}  // namespace orv
