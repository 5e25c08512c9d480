// The installer's output file on Windows: created exclusively, a reparse point (a link or a junction)
// at the path opened as itself, so that it counts as present and is refused.
#include <windows.h>

#include "pairinst/output_file.h"

namespace orv {
namespace {

class Win32OutputFileWriter : public OutputFileWriter {
 public:
  OutputFileResult CreateNew(const std::filesystem::path& path, std::string_view bytes) override {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return OutputFileResult::NotCreated;
    // A new file is never a reparse point; should the system ever hand one back, nothing is written.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      CloseHandle(file);
      return OutputFileResult::NotCreated;
    }
    bool written = true;
    while (!bytes.empty()) {
      const DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
      DWORD done = 0;
      if (!WriteFile(file, bytes.data(), chunk, &done, nullptr) || done == 0) {
        written = false;
        break;
      }
      bytes.remove_prefix(done);
    }
    if (!CloseHandle(file)) written = false;
    return written ? OutputFileResult::Written : OutputFileResult::NotWritten;
  }
};

}  // namespace

OutputFileWriter& PlatformOutputFileWriter() {
  static Win32OutputFileWriter writer;
  return writer;
}

}  // namespace orv
