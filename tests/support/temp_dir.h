#pragma once
// A folder of our own under the system's temporary folder, for tests that need files.
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace orv::test {

// A folder of our own under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& stem = "orv pairs") {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::filesystem::path candidate =
          std::filesystem::temp_directory_path() / (stem + " " + std::to_string(random()));
      if (std::filesystem::create_directory(candidate)) {
        path_ = candidate;
        return;
      }
    }
    throw std::runtime_error("cannot create a temporary folder");
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace orv::test
