// Running a program with its output captured, on Linux: posix_spawn and a pipe.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "pairinst/captured_run.h"
#include "pairs/param_text.h"
#include "platform/posix/spawn.h"

namespace orv {
namespace {

class PosixCapturedRunner : public CapturedRunner {
 public:
  CapturedRun Run(const std::filesystem::path& program, std::string_view arguments,
                  const std::filesystem::path& workFolder) override {
    CapturedRun run;
    int pipeFds[2];
    // Close-on-exec keeps both ends out of the child; only the copies made for its stdout and stderr
    // stay, so the read ends once every writer has ended.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return run;
    const int readFd = pipeFds[0];
    const int writeFd = pipeFds[1];
    pid_t pid = -1;
    try {
      pid = SpawnProgram({program, SplitParameterText(arguments), workFolder, writeFd});
    } catch (...) {
      pid = -1;
    }
    ::close(writeFd);
    if (pid > 0) {
      run.started = true;
      char buffer[kCaptureChunkBytes + 1];
      for (;;) {
        const ssize_t count = ::read(readFd, buffer, kCaptureChunkBytes);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        if (run.output.size() < kMaxCapturedBytes) run.output.append(buffer, static_cast<size_t>(count));
      }
      run.exitCode = WaitForExit(pid);
    }
    ::close(readFd);
    return run;
  }
};

}  // namespace

CapturedRunner& SystemCapturedRunner() {
  static PosixCapturedRunner runner;
  return runner;
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return arguments;
}

}  // namespace orv
