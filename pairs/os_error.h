#pragma once
// The error an operating-system call raises: the system's code and its own text for that code.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace orv {

class EOSError : public std::runtime_error {
 public:
  EOSError(uint32_t code, const std::string& systemText) : std::runtime_error(systemText), code_(code) {}
  uint32_t Code() const noexcept { return code_; }

 private:
  uint32_t code_;
};

}  // namespace orv
