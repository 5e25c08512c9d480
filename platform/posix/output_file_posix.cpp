// The installer's output file on Linux: created exclusively, a link at the path refused.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "pairinst/output_file.h"

namespace orv {
namespace {

class PosixNewOutputFile : public NewOutputFile {
 public:
  explicit PosixNewOutputFile(int fd) : fd_(fd) {}
  ~PosixNewOutputFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  PosixNewOutputFile(const PosixNewOutputFile&) = delete;
  PosixNewOutputFile& operator=(const PosixNewOutputFile&) = delete;

  OutputFileResult WriteAndClose(std::string_view bytes) override {
    bool written = fd_ >= 0;
    while (written && !bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        written = false;
        break;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    if (fd_ >= 0 && ::close(fd_) != 0) written = false;
    fd_ = -1;
    return written ? OutputFileResult::Written : OutputFileResult::NotWritten;
  }

 private:
  int fd_;
};

class PosixOutputFileWriter : public OutputFileWriter {
 public:
  std::unique_ptr<NewOutputFile> Create(const std::filesystem::path& path) override {
    // O_EXCL fails on anything at the path, a dangling link included; O_NOFOLLOW says the same of links.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    return std::make_unique<PosixNewOutputFile>(fd);
  }
};

}  // namespace

OutputFileWriter& PlatformOutputFileWriter() {
  static PosixOutputFileWriter writer;
  return writer;
}

}  // namespace orv
