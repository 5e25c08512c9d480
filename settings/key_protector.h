#pragma once
// The platform's facility that protects a secret for the current user (Windows: DPAPI; elsewhere a
// libsodium secretbox under a per-user key kept in a file only the user can read).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orv {

class KeyProtector {
 public:
  virtual ~KeyProtector() = default;

  // A short name of the scheme; stored values carry it so that another scheme can be told apart.
  virtual std::string_view Scheme() const = 0;
  // The protected form of `clear` (binary). Throws std::runtime_error with the reason on failure.
  virtual std::string Protect(std::string_view clear) = 0;
  // The clear text of a value Protect made for this user; nullopt when `blob` cannot be turned back
  // (damaged, made for another user, or its key is gone). Throws std::runtime_error when the
  // facility itself cannot be used (for example an unreadable key file).
  virtual std::optional<std::string> Unprotect(std::string_view blob) = 0;
};

// The platform's protector. `keyFolder` is where a per-user key file is kept on platforms that need
// one (created there on first Protect); Windows ignores it. Touches nothing on disk by itself.
std::unique_ptr<KeyProtector> CreateKeyProtector(const std::filesystem::path& keyFolder);

}  // namespace orv
