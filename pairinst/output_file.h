#pragma once
// The installer's output file. Its unelevated caller names it in a folder that caller controls, so the
// elevated installer only ever creates it anew and never through a link: whatever is already there
// (a file, a folder, a link, even one that leads nowhere) is refused and left as it is.
#include <filesystem>
#include <string_view>

namespace orv {

enum class OutputFileResult {
  Written,     // created and every byte written
  NotCreated,  // something is at the path already, or the file could not be created; nothing written
  NotWritten,  // created, but writing or closing it failed
};

class OutputFileWriter {
 public:
  virtual ~OutputFileWriter() = default;
  // Creates `path`, which must not exist in any form, and writes `bytes` into it. POSIX gives the file
  // mode 0600; on Windows it takes the rights its folder passes on.
  virtual OutputFileResult CreateNew(const std::filesystem::path& path, std::string_view bytes) = 0;
};

// The platform's writer: CreateFileW with CREATE_NEW that opens a reparse point itself on Windows,
// open with O_CREAT | O_EXCL | O_NOFOLLOW elsewhere.
OutputFileWriter& PlatformOutputFileWriter();

}  // namespace orv
