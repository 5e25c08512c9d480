#pragma once
// Tunnel keys are never kept in the settings file in clear: a key is stored as
// "<scheme>:<Base64 of the platform's protected form>". An empty key is stored empty. Only a value
// without a known scheme prefix is a key kept in clear by an earlier installation.
// `keyFolder` is where the platform keeps a per-user key file, if it needs one: the settings folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orv {

class KeyProtector;

// A tunnel's key as held between load and save.
struct TunnelKeyValue {
  // The key exactly as typed (blanks included); empty when none was given or when it is unreadable.
  std::string Text;
  // Set when the file holds a protected key that cannot be turned back (its key file is lost, it was
  // protected for another user or machine, or it is damaged): the stored value, which every save
  // writes back verbatim until a new key is typed, so the real key can still be recovered.
  std::optional<std::string> UnreadableStored;

  bool Unreadable() const { return UnreadableStored.has_value(); }
  // The user typed `text`: it replaces the key, readable or not.
  void Type(std::string text) {
    Text = std::move(text);
    UnreadableStored.reset();
  }
};

// The stored form of `key` (kept exactly as typed, blanks included). Throws std::runtime_error
// when the platform cannot protect it.
std::string ProtectTunnelKey(std::string_view key, KeyProtector& protector);
std::string ProtectTunnelKey(std::string_view key, const std::filesystem::path& keyFolder);

// The key a stored value stands for: empty for an empty value, the value itself when it carries no
// known scheme prefix (clear text of an earlier installation), nullopt when it carries one but
// cannot be turned back here. Throws std::runtime_error when the facility itself cannot be used
// (a damaged key file, for example).
std::optional<std::string> UnprotectTunnelKey(std::string_view stored, KeyProtector& protector);
std::optional<std::string> UnprotectTunnelKey(std::string_view stored, const std::filesystem::path& keyFolder);

// The key of a stored value, an unreadable one kept as stored.
TunnelKeyValue TunnelKeyFromStored(std::string_view stored, KeyProtector& protector);

// What a save stores for `key`: an unreadable key's stored value verbatim, else its protected form.
std::string StoredTunnelKey(const TunnelKeyValue& key, KeyProtector& protector);

}  // namespace orv
