#pragma once
// Whole-file reads and crash-safe whole-file writes: a write goes to a temporary file in the same
// folder, is flushed to disk and then moved into place, so readers (and the file after a crash or a
// full disk) see either the old or the new content, never a mixture.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orv::posix {

// The content of `path`; nullopt when it does not exist. Throws std::system_error (with the
// system's reason) when it cannot be read, is not a regular file or holds more than `maxBytes`.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& path, size_t maxBytes);

// How many times this process has called ReadWholeFile (a test seam: loads read each file once).
size_t WholeFileReads() noexcept;

// Replaces `path` with `content`. An existing file keeps its permission bits; a new one gets 0600.
// Throws std::system_error with the system's reason; `path` is then unchanged and no temporary
// file is left behind.
void ReplaceFileAtomically(const std::filesystem::path& path, std::string_view content);

// Creates `path` (mode 0600) with `content` unless it exists; false, with nothing changed, when it
// does (another process may have been first). Throws std::system_error like ReplaceFileAtomically.
bool CreateFileAtomically(const std::filesystem::path& path, std::string_view content);

// Test seam: called before each step of a write; returning an errno value makes that step fail
// with it, as the system would (a full disk at Write, for instance). nullptr: no faults.
enum class WriteStep { CreateTemp, Write, Flush, MoveIntoPlace };
using WriteFaultHook = int (*)(WriteStep step);
void SetWriteFaultHook(WriteFaultHook hook) noexcept;

}  // namespace orv::posix
