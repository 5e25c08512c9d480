#pragma once
// Points the pair registry at a fresh temporary data folder for the lifetime of the object.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace orv::test {

class TempDataHome {
 public:
  TempDataHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orv-serial-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    if (const char* old = std::getenv("XDG_DATA_HOME")) saved_ = old, hadOld_ = true;
    ::setenv("XDG_DATA_HOME", dir_.c_str(), 1);
  }
  ~TempDataHome() {
    if (hadOld_)
      ::setenv("XDG_DATA_HOME", saved_.c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::string saved_;
  bool hadOld_ = false;
};

}  // namespace orv::test
