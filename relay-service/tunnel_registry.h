#pragma once
// The tunnel registry: one SQLite file with the tunnels (name, the local interface the program needs, the
// tunnel key as a keyed hash only) and the device identity of each. The schema carries its version and
// is migrated when the file is opened; every change is one transaction.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace orv::relayd {

class RegistryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TunnelRecord {
  int64_t id = 0;
  std::string name;            // UTF-8
  uint8_t localInterface = 0;  // what the program adds for it: 1 a COM port, 0 nothing
  std::string keyHash;         // raw bytes
  std::string device;          // identity; empty: none set
};

inline constexpr int kRegistrySchemaVersion = 1;
inline constexpr size_t kMaxTunnelNameLength = 64;

// 1..64 bytes of UTF-8 without control characters, not starting with '-' or a blank.
bool ValidTunnelName(std::string_view name);

// A fresh tunnel key: 125 random bits as 25 characters of an unambiguous alphabet in groups of 5.
std::string NewTunnelKey();

class TunnelRegistry {
 public:
  enum class OpenMode {
    CreateIfMissing,  // the service and `init`: a missing file (and its secret) is made
    ExistingOnly,     // admin commands: a missing file is an error
  };

  // `secretPath` holds the key of the tunnel-key hash (made with the registry, readable only by its owner).
  // `busyMs`: how long to wait for a lock another program holds. Throws RegistryError.
  TunnelRegistry(std::string path, std::string secretPath, OpenMode mode, int busyMs);
  ~TunnelRegistry();
  TunnelRegistry(const TunnelRegistry&) = delete;
  TunnelRegistry& operator=(const TunnelRegistry&) = delete;

  const std::string& Path() const { return path_; }

  // Admin changes; each returns the new key where one is made. Throw RegistryError with a message for
  // the admin (unknown tunnel, name taken, identity of another tunnel, locked registry...).
  std::string AddTunnel(std::string_view name, uint8_t localInterface);
  void RemoveTunnel(std::string_view name);
  std::string RekeyTunnel(std::string_view name);
  void SetDevice(std::string_view tunnelName, std::string_view identity);
  std::vector<TunnelRecord> Tunnels();

  // The service's lookups.
  std::optional<TunnelRecord> FindByKey(std::string_view tunnelKey);
  std::optional<TunnelRecord> FindByDevice(std::string_view identity);
  std::optional<TunnelRecord> FindById(int64_t id);
  // Changes whenever another connection (an admin command) committed a change.
  int64_t DataVersion();

  std::string KeyHash(std::string_view tunnelKey) const;

 private:
  class Statement;
  class Transaction;

  void Migrate();
  void Exec(const char* sql);
  [[noreturn]] void Fail(int code, const std::string& what) const;
  std::optional<TunnelRecord> FindOne(const char* where, const std::string& value, int64_t number, bool byNumber);
  int64_t TunnelIdByName(std::string_view name);

  std::string path_;
  std::string secret_;
  sqlite3* db_ = nullptr;
};

}  // namespace orv::relayd
