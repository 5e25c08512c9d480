// orv-pair-keeper: holds the pseudo-terminals of the user's pairs (see pair_keeper.h). Started by the
// pair tools when none runs; it detaches at once and its first process ends once it takes requests.
//
// usage: orv-pair-keeper <registry folder>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "platform/posix/pair_emulation/pair_keeper.h"
#include "platform/posix/pair_emulation/pair_registry.h"

namespace {

void TellReady(void* context) {
  int& fd = *static_cast<int*>(context);
  if (fd < 0) return;
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
  ::close(fd);
  fd = -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: orv-pair-keeper <registry folder>\n");
    return 2;
  }
  std::filesystem::path dir;
  try {
    dir = orv::PairRegistryDir();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "orv-pair-keeper: %s\n", error.what());
    return 1;
  }
  // The folder asked for must be the user's registry: the keeper serves nothing else.
  std::error_code ignored;
  if (!std::filesystem::equivalent(dir, argv[1], ignored)) {
    std::fprintf(stderr, "orv-pair-keeper: %s is not the pair registry\n", argv[1]);
    return 2;
  }

  // Detach: a new session, away from the starter's terminal and process group. The first process
  // waits until the keeper answers, so that its starter can connect as soon as it has ended.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return 1;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child > 0) {
    ::close(ready[1]);
    char byte;
    while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    return 0;
  }
  ::close(ready[0]);
  // Nothing of the starter's stays open here but the standard streams (already /dev/null) and the pipe.
  if (ready[1] > 3) ::close_range(3, static_cast<unsigned>(ready[1]) - 1, 0);
  ::close_range(static_cast<unsigned>(ready[1]) + 1, ~0U, 0);
  // Standard input too: nothing of the starter's pipes may stay open here.
  if (const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC); devNull >= 0) {
    ::dup2(devNull, STDIN_FILENO);
    ::close(devNull);
  }
  ::setsid();
  if (::chdir("/") != 0) return 1;
  return orv::RunPairKeeper(dir, TellReady, &ready[1]);
}
