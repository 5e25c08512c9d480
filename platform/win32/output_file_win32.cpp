// The installer's output file on Windows: created exclusively, a reparse point (a link or a junction)
// at the path opened as itself, so that it counts as present and is refused.
#include <windows.h>

#include "pairinst/output_file.h"

namespace orv {
namespace {

class Win32NewOutputFile : public NewOutputFile {
 public:
  explicit Win32NewOutputFile(HANDLE file) : file_(file) {}
  ~Win32NewOutputFile() override {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  }
  Win32NewOutputFile(const Win32NewOutputFile&) = delete;
  Win32NewOutputFile& operator=(const Win32NewOutputFile&) = delete;

  OutputFileResult WriteAndClose(std::string_view bytes) override {
    bool written = file_ != INVALID_HANDLE_VALUE;
    while (written && !bytes.empty()) {
      const DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
      DWORD done = 0;
      if (!WriteFile(file_, bytes.data(), chunk, &done, nullptr) || done == 0) {
        written = false;
        break;
      }
      bytes.remove_prefix(done);
    }
    if (file_ != INVALID_HANDLE_VALUE && !CloseHandle(file_)) written = false;
    file_ = INVALID_HANDLE_VALUE;
    return written ? OutputFileResult::Written : OutputFileResult::NotWritten;
  }

 private:
  HANDLE file_;
};

class Win32OutputFileWriter : public OutputFileWriter {
 public:
  std::unique_ptr<NewOutputFile> Create(const std::filesystem::path& path) override {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    // A new file is never a reparse point; should the system ever hand one back, nothing is written.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      CloseHandle(file);
      return nullptr;
    }
    return std::make_unique<Win32NewOutputFile>(file);
  }
};

}  // namespace

OutputFileWriter& PlatformOutputFileWriter() {
  static Win32OutputFileWriter writer;
  return writer;
}

}  // namespace orv
