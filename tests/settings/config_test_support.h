#pragma once
// Helpers for the settings tests: a private temporary folder, raw file contents, and (POSIX) a scoped
// environment variable so that the user's real configuration folder is never touched.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#ifndef _WIN32
#include "platform/posix/atomic_file.h"
#endif

namespace orv::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
      path_ = base / ("orv-config-" + std::to_string(random()) + "-" + std::to_string(counter++));
      if (std::filesystem::create_directory(path_)) return;
    }
    ADD_FAILURE() << "no temporary folder could be created under " << base;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void WriteRawFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

inline std::string ReadRawFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

#ifndef _WIN32
// Sets (or with nullopt removes) an environment variable for the object's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Apply(value);
  }
  ~ScopedEnv() { Apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Apply(const std::optional<std::string>& value) {
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  std::string name_;
  std::optional<std::string> old_;
};

// Test names for the steps of a crash-safe write.
inline std::string WriteStepName(const ::testing::TestParamInfo<posix::WriteStep>& info) {
  return ::testing::PrintToString(info.param);
}

inline const auto kEveryWriteStep = ::testing::Values(posix::WriteStep::CreateTemp, posix::WriteStep::Write,
                                                      posix::WriteStep::Flush, posix::WriteStep::MoveIntoPlace);
#endif

}  // namespace orv::test

#ifndef _WIN32
namespace orv::posix {
inline void PrintTo(WriteStep step, std::ostream* out) {
  switch (step) {
    case WriteStep::CreateTemp:
      *out << "CreateTemp";
      return;
    case WriteStep::Write:
      *out << "Write";
      return;
    case WriteStep::Flush:
      *out << "Flush";
      return;
    case WriteStep::MoveIntoPlace:
      *out << "MoveIntoPlace";
      return;
  }
}
}  // namespace orv::posix
#endif
