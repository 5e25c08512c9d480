// Running a program with its output captured, on Windows: CreateProcessW and an anonymous pipe.
#include <windows.h>

#include "base/text_codec.h"
#include "pairinst/captured_run.h"
#include "pairs/param_text.h"

namespace orv {
namespace {

class Win32CapturedRunner : public CapturedRunner {
 public:
  CapturedRun Run(const std::filesystem::path& program, std::string_view arguments,
                  const std::filesystem::path& workFolder) override {
    CapturedRun run;
    SECURITY_ATTRIBUTES inheritable{};
    inheritable.nLength = sizeof inheritable;
    inheritable.bInheritHandle = TRUE;
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) return run;
    // Only the write end is meant for the child.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;

    // The program path is quoted as the first token, so blanks in it do not split it.
    std::wstring commandLine = L"\"" + program.wstring() + L"\" " + Utf8ToWide(arguments);
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(nullptr, commandLine.data(), &inheritable, &inheritable, TRUE, 0, nullptr,
                                        workFolder.c_str(), &startup, &process);
    CloseHandle(writeEnd);

    if (started) {
      run.started = true;
      char buffer[kCaptureChunkBytes + 1];
      DWORD count = 0;
      while (ReadFile(readEnd, buffer, static_cast<DWORD>(kCaptureChunkBytes), &count, nullptr) && count > 0) {
        if (run.output.size() < kMaxCapturedBytes) run.output.append(buffer, count);
      }
      WaitForSingleObject(process.hProcess, INFINITE);
      DWORD exitCode = 0;
      if (GetExitCodeProcess(process.hProcess, &exitCode)) run.exitCode = static_cast<int>(exitCode);
      CloseHandle(process.hThread);
      CloseHandle(process.hProcess);
    }
    CloseHandle(readEnd);
    return run;
  }
};

}  // namespace

CapturedRunner& SystemCapturedRunner() {
  static Win32CapturedRunner runner;
  return runner;
}

std::vector<std::string> ProgramArguments(int, char**) {
  // The C runtime's own split treats backslashes before quotes specially; paths want the plain rule.
  return SplitCommandLineArguments(WideToUtf8(GetCommandLineW()));
}

}  // namespace orv
