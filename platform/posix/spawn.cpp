/*
 * Starts a program with posix_spawn from an explicit argument array, optionally redirecting its
 * output and changing its folder, and waits for a process to end; failures to start are thrown as
 * OSError with the returned error number.
 */
#include "platform/posix/spawn.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/system_error.h"

extern char** environ;

namespace orv {
namespace {

// Owns a posix_spawn file-actions list.
class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

pid_t SpawnProgram(const SpawnRequest& request) {
  FileActions actions;
  int error = 0;
  if (request.outputFd >= 0) {
    if ((error = ::posix_spawn_file_actions_adddup2(actions.get(), request.outputFd, STDOUT_FILENO)) != 0 ||
        (error = ::posix_spawn_file_actions_adddup2(actions.get(), request.outputFd, STDERR_FILENO)) != 0)
      throw OSError(static_cast<uint32_t>(error));
  }
  if (request.workFolder &&
      (error = ::posix_spawn_file_actions_addchdir_np(actions.get(), request.workFolder->c_str())) != 0)
    throw OSError(static_cast<uint32_t>(error));

  // argv points into program and request.arguments, so both must outlive the spawn call; argv[0]
  // is the program path and a null ends the list.
  const std::string program = request.program.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : request.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn does not search PATH and returns its error number instead of setting errno; the
  // child receives this process's environment.
  if ((error = ::posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ)) != 0)
    throw OSError(static_cast<uint32_t>(error));
  return pid;
}

int WaitForExit(pid_t pid) {
  int status = 0;
  // Retries only on EINTR; any other failure, such as no such child, returns -1.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace orv
