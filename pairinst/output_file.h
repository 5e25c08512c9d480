#pragma once
// The installer's output file. Its unelevated caller names it in a folder that caller controls, so the
// elevated installer only ever creates it anew and never through a link: whatever is already there
// (a file, a folder, a link, even one that leads nowhere) is refused and left as it is.
#include <filesystem>
#include <memory>
#include <string_view>

namespace orv {

enum class OutputFileResult {
  Written,     // created and every byte written
  NotCreated,  // something is at the path already, or the file could not be created; nothing written
  NotWritten,  // created, but writing or closing it failed
};

// A file just created and held open, so that nothing can take its place before its bytes are written.
class NewOutputFile {
 public:
  virtual ~NewOutputFile() = default;
  // Writes `bytes` and closes the file: Written, or NotWritten when writing or closing failed.
  virtual OutputFileResult WriteAndClose(std::string_view bytes) = 0;
};

class OutputFileWriter {
 public:
  virtual ~OutputFileWriter() = default;
  // Creates `path`, which must not exist in any form, and holds it open; null when that fails (NotCreated).
  // POSIX gives the file mode 0600; on Windows it takes the rights its folder passes on.
  virtual std::unique_ptr<NewOutputFile> Create(const std::filesystem::path& path) = 0;
  // Create, then write `bytes` into it.
  OutputFileResult CreateNew(const std::filesystem::path& path, std::string_view bytes) {
    const std::unique_ptr<NewOutputFile> file = Create(path);
    return file ? file->WriteAndClose(bytes) : OutputFileResult::NotCreated;
  }
};

// The platform's writer: CreateFileW with CREATE_NEW that opens a reparse point itself on Windows,
// open with O_CREAT | O_EXCL | O_NOFOLLOW elsewhere.
OutputFileWriter& PlatformOutputFileWriter();

}  // namespace orv
