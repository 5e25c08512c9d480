/*
 * Turns a tunnel key into its stored form, the protector's scheme name, a colon and Base64 of the
 * protected bytes, and back again. A stored value without that prefix is returned as it is. So is
 * one whose Base64 or protected blob cannot be read, but that case is logged.
 */
#include "core/tunnel_key_protection.h"

#include "core/base64.h"
#include "core/key_protector.h"
#include "core/trafficMonU.h"

namespace orv {

namespace {

std::string SchemePrefix(const KeyProtector& protector) { return std::string(protector.Scheme()) + ":"; }

}  // namespace

std::string ProtectTunnelKey(std::string_view key, const std::filesystem::path& keyFolder) {
  if (key.empty()) return {};
  const auto protector = CreateKeyProtector(keyFolder);
  return SchemePrefix(*protector) + Base64Encode(protector->Protect(key));
}

std::string UnprotectTunnelKey(std::string_view stored, const std::filesystem::path& keyFolder) {
  if (stored.empty()) return {};
  const auto protector = CreateKeyProtector(keyFolder);
  const std::string prefix = SchemePrefix(*protector);
  if (!stored.starts_with(prefix)) return std::string(stored);  // kept in clear by an earlier installation
  // A decoding or unprotecting failure falls through to the log line below.
  if (const auto blob = Base64Decode(stored.substr(prefix.size()))) {
    if (auto key = protector->Unprotect(*blob)) return std::move(*key);
  }
  WriteLog("A stored tunnel key could not be turned back; it is taken as it is stored");
  return std::string(stored);
}

}  // namespace orv
