#pragma once
// Where the reference relay service writes what it sees: one JSON object per event.
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orv::relaysim {

using Record = nlohmann::ordered_json;

class Recorder {
 public:
  virtual ~Recorder() = default;
  // Called from the service's thread; implementations may be read from other threads.
  virtual void Write(const Record& line) = 0;
};

// One line per record, flushed at once so that a reader may follow the file as it grows.
class FileRecorder : public Recorder {
 public:
  explicit FileRecorder(const std::string& path);  // truncates; throws when it cannot open
  void Write(const Record& line) override;

 private:
  std::mutex mutex_;
  std::ofstream out_;
};

// Keeps the records in memory for a test in the same process.
class MemoryRecorder : public Recorder {
 public:
  void Write(const Record& line) override;
  std::vector<Record> Lines() const;
  // Waits until a record satisfies `match`; returns it, or nullopt after `timeout`.
  std::optional<Record> WaitFor(const std::function<bool(const Record&)>& match,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until `count` records satisfy `match`; returns them all (fewer after `timeout`).
  std::vector<Record> WaitForCount(const std::function<bool(const Record&)>& match, size_t count,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Record> lines_;
};

// The text of one record line; bytes that are not UTF-8 are replaced, never a failure.
std::string RecordText(const Record& line);

}  // namespace orv::relaysim
