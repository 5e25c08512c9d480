// Tunnel-key protection on POSIX systems: libsodium's secretbox (XSalsa20-Poly1305) under a random
// per-user key kept in a file that only the user can read, beside the settings file. The protected
// form is the 24-byte nonce followed by the sealed text.
#include <sodium.h>

#include <array>
#include <stdexcept>
#include <system_error>

#include "platform/posix/atomic_file.h"
#include "settings/ini_file.h"
#include "settings/key_protector.h"

namespace orv {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKeyFileName = "protection.key";

// The key bytes, wiped when they go.
class SecretKey {
 public:
  SecretKey() = default;
  ~SecretKey() { sodium_memzero(bytes_.data(), bytes_.size()); }
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }
  static constexpr size_t size() { return crypto_secretbox_KEYBYTES; }

 private:
  std::array<unsigned char, crypto_secretbox_KEYBYTES> bytes_{};
};

void InitSodium() {
  if (sodium_init() < 0) throw std::runtime_error("The cryptographic library cannot be initialised");
}

class SecretboxProtector final : public KeyProtector {
 public:
  explicit SecretboxProtector(const fs::path& keyFolder) : keyFile_(keyFolder / kKeyFileName) {}

  std::string_view Scheme() const override { return "sbox1"; }

  std::string Protect(std::string_view clear) override {
    InitSodium();
    SecretKey key;
    if (!LoadKey(key)) {
      CreateKey();
      if (!LoadKey(key))
        throw std::runtime_error("The key file " + PathUtf8(keyFile_) + " vanished while it was created");
    }
    std::string sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + clear.size(), '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(sealed.data());
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(clear.data()),
                          clear.size(), nonce, key.data());
    return sealed;
  }

  std::optional<std::string> Unprotect(std::string_view blob) override {
    InitSodium();
    if (blob.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
    SecretKey key;
    if (!LoadKey(key)) return std::nullopt;  // no key yet: nothing can have been protected with it
    const auto* nonce = reinterpret_cast<const unsigned char*>(blob.data());
    const size_t sealedSize = blob.size() - crypto_secretbox_NONCEBYTES;
    std::string clear(sealedSize - crypto_secretbox_MACBYTES, '\0');
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(clear.data()), nonce + crypto_secretbox_NONCEBYTES,
                                   sealedSize, nonce, key.data()) != 0)
      return std::nullopt;
    return clear;
  }

 private:
  // False when the key file does not exist yet.
  bool LoadKey(SecretKey& key) const {
    std::optional<std::string> content;
    try {
      content = posix::ReadWholeFile(keyFile_, 4096);
    } catch (const std::system_error& error) {
      throw std::runtime_error("The key file " + PathUtf8(keyFile_) + " cannot be read: " + error.code().message());
    }
    if (!content) return false;
    const bool whole = content->size() == SecretKey::size();
    if (whole) std::copy(content->begin(), content->end(), key.data());
    sodium_memzero(content->data(), content->size());
    if (!whole) throw std::runtime_error("The key file " + PathUtf8(keyFile_) + " is damaged");
    return true;
  }

  // A new random key, created with mode 0600; if another process was first, its key stays.
  void CreateKey() const {
    std::string fresh(SecretKey::size(), '\0');
    randombytes_buf(fresh.data(), fresh.size());
    try {
      posix::CreateFileAtomically(keyFile_, fresh);
    } catch (const std::system_error& error) {
      sodium_memzero(fresh.data(), fresh.size());
      throw std::runtime_error("The key file " + PathUtf8(keyFile_) + " cannot be created: " + error.code().message());
    }
    sodium_memzero(fresh.data(), fresh.size());
  }

  fs::path keyFile_;
};

}  // namespace

std::unique_ptr<KeyProtector> CreateKeyProtector(const fs::path& keyFolder) {
  return std::make_unique<SecretboxProtector>(keyFolder);
}

}  // namespace orv
