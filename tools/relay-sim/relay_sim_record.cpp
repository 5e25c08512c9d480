/*
 * Formats records as compact JSON text and either appends them to a file as flushed lines or keeps
 * them in memory. In memory, other threads can wait under the same mutex for records that match.
 */
#include "relay_sim_record.h"

#include <stdexcept>

namespace orv::relaysim {

// Compact output, non-ASCII left unescaped, and invalid UTF-8 replaced instead of thrown.
std::string RecordText(const Record& line) { return line.dump(-1, ' ', false, Record::error_handler_t::replace); }

FileRecorder::FileRecorder(const std::string& path) : out_(path, std::ios::binary | std::ios::trunc) {
  if (!out_) throw std::runtime_error("cannot open the record file " + path);
}

void FileRecorder::Write(const Record& line) {
  // Formatted before the lock is taken, so only the file write itself is serialized.
  const std::string text = RecordText(line) + "\n";
  std::lock_guard lock(mutex_);
  out_ << text;
  out_.flush();
}

void MemoryRecorder::Write(const Record& line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(line);
  changed_.notify_all();
}

std::vector<Record> MemoryRecorder::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::optional<Record> MemoryRecorder::WaitFor(const std::function<bool(const Record&)>& match,
                                              std::chrono::milliseconds timeout) const {
  auto found = WaitForCount(match, 1, timeout);
  if (found.empty()) return std::nullopt;
  return found.front();
}

std::vector<Record> MemoryRecorder::WaitForCount(const std::function<bool(const Record&)>& match, size_t count,
                                                 std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  std::vector<Record> found;
  // Each record is matched only once, because `scanned` resumes where the last pass stopped; a
  // spurious wake-up only rescans new lines. Once the count is reached, every match so far is
  // returned, which may be more than `count`.
  size_t scanned = 0;
  for (;;) {
    for (; scanned < lines_.size(); ++scanned)
      if (match(lines_[scanned])) found.push_back(lines_[scanned]);
    if (found.size() >= count) return found;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      for (; scanned < lines_.size(); ++scanned)
        if (match(lines_[scanned])) found.push_back(lines_[scanned]);
      return found;
    }
  }
}

}  // namespace orv::relaysim
