// Tunnel-key protection on Windows: the per-user data protection functions (DPAPI), which only the
// same user on the same machine can turn back.
#include <windows.h>
#include <dpapi.h>

#include <stdexcept>

#include "base/system_error.h"
#include "settings/key_protector.h"

namespace orv {

namespace {

DATA_BLOB BlobOf(std::string_view bytes) {
  DATA_BLOB blob{};
  blob.cbData = static_cast<DWORD>(bytes.size());
  blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
  return blob;
}

// Takes the output of a DPAPI call and frees it (wiped first: it may be the clear key).
std::string TakeBlob(DATA_BLOB& blob) {
  std::string bytes(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
  SecureZeroMemory(blob.pbData, blob.cbData);
  LocalFree(blob.pbData);
  return bytes;
}

class DpapiProtector final : public KeyProtector {
 public:
  std::string_view Scheme() const override { return "dpapi1"; }

  std::string Protect(std::string_view clear) override {
    DATA_BLOB in = BlobOf(clear);
    DATA_BLOB out{};
    if (!CryptProtectData(&in, L"", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
      throw std::runtime_error("The tunnel key cannot be protected: " + SystemErrorText(GetLastError()));
    return TakeBlob(out);
  }

  std::optional<std::string> Unprotect(std::string_view blob) override {
    DATA_BLOB in = BlobOf(blob);
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
      return std::nullopt;
    return TakeBlob(out);
  }
};

}  // namespace

std::unique_ptr<KeyProtector> CreateKeyProtector(const std::filesystem::path&) {
  return std::make_unique<DpapiProtector>();
}

}  // namespace orv
