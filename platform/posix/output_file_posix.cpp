// The installer's output file on Linux: created exclusively, a link at the path refused.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "pairinst/output_file.h"

namespace orv {
namespace {

class PosixOutputFileWriter : public OutputFileWriter {
 public:
  OutputFileResult CreateNew(const std::filesystem::path& path, std::string_view bytes) override {
    // O_EXCL fails on anything at the path, a dangling link included; O_NOFOLLOW says the same of links.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return OutputFileResult::NotCreated;
    bool written = true;
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        written = false;
        break;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    if (::close(fd) != 0) written = false;
    return written ? OutputFileResult::Written : OutputFileResult::NotWritten;
  }
};

}  // namespace

OutputFileWriter& PlatformOutputFileWriter() {
  static PosixOutputFileWriter writer;
  return writer;
}

}  // namespace orv
