/*
 * Turns tunnel keys into their stored settings form and back. ProtectTunnelKey puts the
 * protector's scheme and a colon before the Base64 of its output. UnprotectTunnelKey goes by the
 * prefix: no known prefix means clear text, another scheme's prefix means unreadable here, and the
 * protector's own prefix leads to Base64 decoding and Unprotect. TunnelKeyFromStored and
 * StoredTunnelKey pair these so that an unreadable value comes through a load and save unchanged.
 */
#include "settings/tunnel_key_protection.h"

#include <algorithm>

#include "settings/base64.h"
#include "settings/key_protector.h"

namespace orv {

namespace {

// Every scheme this program writes on any platform: a value protected elsewhere is no clear key here.
constexpr std::string_view kKnownSchemes[] = {"sbox1", "dpapi1"};

std::string SchemePrefix(std::string_view scheme) { return std::string(scheme) + ":"; }

bool CarriesKnownScheme(std::string_view stored, const KeyProtector& protector) {
  // The protector's own scheme is tried first, so it is recognised even when kKnownSchemes does
  // not list it.
  if (stored.starts_with(SchemePrefix(protector.Scheme()))) return true;
  return std::any_of(std::begin(kKnownSchemes), std::end(kKnownSchemes),
                     [&](std::string_view scheme) { return stored.starts_with(SchemePrefix(scheme)); });
}

}  // namespace

std::string ProtectTunnelKey(std::string_view key, KeyProtector& protector) {
  if (key.empty()) return {};
  return SchemePrefix(protector.Scheme()) + Base64Encode(protector.Protect(key));
}

std::string ProtectTunnelKey(std::string_view key, const std::filesystem::path& keyFolder) {
  // Returning before CreateKeyProtector means an empty key needs no protector at all.
  if (key.empty()) return {};
  return ProtectTunnelKey(key, *CreateKeyProtector(keyFolder));
}

std::optional<std::string> UnprotectTunnelKey(std::string_view stored, KeyProtector& protector) {
  if (stored.empty()) return std::string();
  if (!CarriesKnownScheme(stored, protector)) return std::string(stored);  // kept in clear by an earlier installation
  const std::string prefix = SchemePrefix(protector.Scheme());
  // On a platform whose scheme is "dpapi1", for example, a value beginning "sbox1:" ends here.
  if (!stored.starts_with(prefix)) return std::nullopt;  // protected on another platform
  // Text after the prefix that is not Base64 counts as damage and gives nullopt; exceptions from
  // Unprotect pass through to the caller.
  if (const auto blob = Base64Decode(stored.substr(prefix.size()))) return protector.Unprotect(*blob);
  return std::nullopt;
}

std::optional<std::string> UnprotectTunnelKey(std::string_view stored, const std::filesystem::path& keyFolder) {
  if (stored.empty()) return std::string();
  return UnprotectTunnelKey(stored, *CreateKeyProtector(keyFolder));
}

TunnelKeyValue TunnelKeyFromStored(std::string_view stored, KeyProtector& protector) {
  TunnelKeyValue key;
  if (auto text = UnprotectTunnelKey(stored, protector))
    key.Text = std::move(*text);
  else
    key.UnreadableStored = std::string(stored);
  return key;
}

std::string StoredTunnelKey(const TunnelKeyValue& key, KeyProtector& protector) {
  // Checked before Text, which is empty for an unreadable key; protecting it would store an empty
  // value and lose the stored one.
  if (key.UnreadableStored) return *key.UnreadableStored;
  return ProtectTunnelKey(key.Text, protector);
}

}  // namespace orv
