// A stand-in for com0com's setup utility in tests. Every run appends its arguments as one line to
// calls.txt beside the program. Then, by its first argument:
//   install ...      writes its arguments to seen.txt in its current folder, and prints a known pattern
//                    of more than 255 bytes, alternating between stdout and stderr
//   wait-fifo PATH   (Linux) blocks until a writer opens the FIFO at PATH
//   wait-event NAME  (Windows) blocks until the named event is set
//   anything else    nothing more
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "fake_setupc_output.h"

namespace {

std::filesystem::path OwnFolder(const char* argv0) {
#ifdef _WIN32
  (void)argv0;
  wchar_t path[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  return std::filesystem::path(std::wstring(path, length)).parent_path();
#else
  return std::filesystem::absolute(argv0).parent_path();
#endif
}

// Writes straight to the handle, unbuffered, so the order across stdout and stderr is the call order.
void Emit(bool toError, const std::string& text) {
#ifdef _WIN32
  DWORD written = 0;
  WriteFile(GetStdHandle(toError ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
            &written, nullptr);
#else
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t count = ::write(toError ? 2 : 1, text.data() + done, text.size() - done);
    if (count <= 0) return;
    done += static_cast<size_t>(count);
  }
#endif
}

}  // namespace

int main(int argc, char** argv) {
  std::string joined;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) joined += '|';
    joined += argv[i];
  }
  {
    std::ofstream calls(OwnFolder(argv[0]) / "calls.txt", std::ios::binary | std::ios::app);
    calls << joined << '\n';
  }
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "install") {
    {
      std::ofstream seen("seen.txt", std::ios::binary | std::ios::trunc);
      seen << joined;
    }
    for (const auto& [toError, text] : orv::test::FakeSetupcPieces()) Emit(toError, text);
  } else if (mode == "wait-fifo" && argc > 2) {
#ifndef _WIN32
    const int fd = ::open(argv[2], O_RDONLY);
    if (fd >= 0) ::close(fd);
#endif
  } else if (mode == "wait-event" && argc > 2) {
#ifdef _WIN32
    const std::string name = argv[2];
    HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, name.c_str());
    if (event) {
      WaitForSingleObject(event, INFINITE);
      CloseHandle(event);
    }
#endif
  }
  return 0;
}
