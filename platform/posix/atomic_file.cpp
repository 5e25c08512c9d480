#include "platform/posix/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace orv::posix {

namespace fs = std::filesystem;

namespace {

std::atomic<WriteFaultHook> faultHook{nullptr};
std::atomic<size_t> wholeFileReads{0};

[[noreturn]] void ThrowErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Fails like the system would when the test seam asks for a fault at `step`.
void CheckFault(WriteStep step) {
  if (const WriteFaultHook hook = faultHook.load()) {
    if (const int error = hook(step)) ThrowErrno(error, "injected fault");
  }
}

// Closes a descriptor when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { Close(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int Get() const { return fd_; }
  int Close() {
    const int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

void WriteAll(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ThrowErrno(errno, "write");
    content.remove_prefix(static_cast<size_t>(n));
  }
}

// The folder's entry for the new name reaches the disk too; best effort, the data is already safe.
void FlushFolder(const fs::path& folder) {
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() >= 0) ::fsync(dir.Get());
}

enum class Placement { Replace, CreateOnly };

// Writes a flushed temporary file beside `path` and moves it into place; false when CreateOnly found
// `path` present.
bool WriteViaTemporary(const fs::path& path, std::string_view content, Placement placement) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about the same text built with operator+.
  std::string leaf = ".";
  leaf += path.filename().string();
  leaf += ".XXXXXX";
  std::string name = (folder / leaf).string();
  CheckFault(WriteStep::CreateTemp);
  FileDescriptor fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.Get() < 0) ThrowErrno(errno, "cannot create a temporary file in " + folder.string());
  const fs::path temp = name;
  try {
    struct stat existing {};
    if (placement == Placement::Replace && ::stat(path.c_str(), &existing) == 0)
      ::fchmod(fd.Get(), existing.st_mode & 07777);
    CheckFault(WriteStep::Write);
    WriteAll(fd.Get(), content);
    CheckFault(WriteStep::Flush);
    if (::fsync(fd.Get()) != 0 || fd.Close() != 0) ThrowErrno(errno, "flush");
    CheckFault(WriteStep::MoveIntoPlace);
    if (placement == Placement::Replace) {
      if (::rename(temp.c_str(), path.c_str()) != 0) ThrowErrno(errno, "rename");
    } else {
      // link() never replaces: whoever links first wins, and the file appears complete.
      if (::link(temp.c_str(), path.c_str()) != 0) {
        if (errno != EEXIST) ThrowErrno(errno, "link");
        ::unlink(temp.c_str());
        return false;
      }
      ::unlink(temp.c_str());
    }
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  FlushFolder(folder);
  return true;
}

}  // namespace

size_t WholeFileReads() noexcept { return wholeFileReads.load(); }

std::optional<std::string> ReadWholeFile(const fs::path& path, size_t maxBytes) {
  ++wholeFileReads;
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    ThrowErrno(errno, "cannot open " + path.string());
  }
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0) ThrowErrno(errno, "cannot inspect " + path.string());
  if (!S_ISREG(info.st_mode))
    ThrowErrno(S_ISDIR(info.st_mode) ? EISDIR : EINVAL, path.string() + " is no regular file");
  if (static_cast<unsigned long long>(info.st_size) > maxBytes) ThrowErrno(EFBIG, "cannot read " + path.string());
  std::string content;
  char chunk[16384];
  while (true) {
    const ssize_t n = ::read(fd.Get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ThrowErrno(errno, "cannot read " + path.string());
    if (n == 0) return content;
    if (content.size() + static_cast<size_t>(n) > maxBytes) ThrowErrno(EFBIG, "cannot read " + path.string());
    content.append(chunk, static_cast<size_t>(n));
  }
}

void ReplaceFileAtomically(const fs::path& path, std::string_view content) {
  WriteViaTemporary(path, content, Placement::Replace);
}

bool CreateFileAtomically(const fs::path& path, std::string_view content) {
  return WriteViaTemporary(path, content, Placement::CreateOnly);
}

void SetWriteFaultHook(WriteFaultHook hook) noexcept { faultHook.store(hook); }

}  // namespace orv::posix
