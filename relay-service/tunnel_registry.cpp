/*
 * Keeps the relay's tunnels in one SQLite file: each tunnel's name, its local-interface flag and a
 * keyed BLAKE2b hash of its key, plus at most one device identity per tunnel. The constructor
 * first makes or reads the hash secret, then opens the file and runs any pending schema migrations
 * inside one write transaction. Each change runs under a Transaction that takes the write lock at
 * once and rolls back unless committed. Statement prepares, binds and steps each query and sends
 * any SQLite failure to Fail, which turns it into a RegistryError for the admin. The three lookups
 * share FindOne.
 */
#include "relay-service/tunnel_registry.h"

#include <sodium.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

namespace orv::relayd {
namespace {

namespace fs = std::filesystem;

// The hash secret and the digest take libsodium's default generic-hash sizes.
constexpr size_t kSecretLength = crypto_generichash_KEYBYTES;
constexpr size_t kHashLength = crypto_generichash_BYTES;

// Each entry takes the schema from the version before it to its own number.
struct Migration {
  int version;
  const char* sql;
};
// Entries are kept in ascending version order; Migrate applies every one above the file's
// user_version.
constexpr Migration kMigrations[] = {
    {1,
     "CREATE TABLE tunnels ("
     "  id INTEGER PRIMARY KEY,"
     "  name TEXT NOT NULL UNIQUE,"
     "  local_interface INTEGER NOT NULL CHECK (local_interface IN (0, 1)),"
     "  key_hash BLOB NOT NULL UNIQUE);"
     "CREATE TABLE devices ("
     "  identity TEXT PRIMARY KEY,"
     "  tunnel_id INTEGER NOT NULL UNIQUE REFERENCES tunnels(id) ON DELETE CASCADE);"},
};
// The last entry's number equals the schema version only if the entries run 1, 2, ... without
// gaps, which this count check relies on.
static_assert(std::size(kMigrations) == kRegistrySchemaVersion);

void EnsureSodium() {
  // sodium_init returns 1 when the library is already started, so calling this before each use
  // costs little; only a negative result is a failure.
  if (sodium_init() < 0) throw RegistryError("the cryptography library could not start");
}

// Lowercase, high nibble first: the byte 0xA5 becomes "a5".
std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char c : bytes) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  return hex;
}

std::string ReadSecret(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw RegistryError("cannot read the key-hash secret " + path);
  std::string hex;
  // Extraction takes the first whitespace-delimited token, so the trailing newline written by
  // WriteNewSecret is ignored.
  file >> hex;
  std::string secret(kSecretLength, '\0');
  size_t length = 0;
  // Exactly 2*kSecretLength digits are accepted; hex2bin is given no characters to skip, so any
  // separator or non-hex character makes it fail.
  if (hex.size() != 2 * kSecretLength ||
      sodium_hex2bin(reinterpret_cast<unsigned char*>(secret.data()), secret.size(), hex.data(), hex.size(), nullptr,
                     &length, nullptr) != 0 ||
      length != kSecretLength)
    throw RegistryError("the key-hash secret " + path + " is damaged (" + std::to_string(2 * kSecretLength) +
                        " hex digits expected)");
  return secret;
}

// Made once with the registry; without it no stored key can be checked, so it is never replaced.
void WriteNewSecret(const std::string& path) {
  std::string secret(kSecretLength, '\0');
  randombytes_buf(secret.data(), secret.size());
  // The secret goes to a side file and is renamed into place, so the real path never holds a
  // half-written secret.
  const std::string temporary = path + ".new";
  // The x flag makes the open fail if the side file already exists, so a leftover from an earlier
  // attempt stops creation instead of being reused.
  std::FILE* file = std::fopen(temporary.c_str(), "wx");
  if (!file) throw RegistryError("cannot create the key-hash secret " + temporary);
  std::error_code ignored;
  // Owner-only permissions are set before anything is written, so the secret's bytes never sit in
  // a file others can read.
  fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write, ignored);
  const std::string text = ToHex(secret) + "\n";
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // fclose can fail while flushing buffered data, so its result counts as much as fwrite's.
  if (std::fclose(file) != 0 || !written) {
    fs::remove(temporary, ignored);
    throw RegistryError("cannot write the key-hash secret " + temporary);
  }
  std::error_code error;
  fs::rename(temporary, path, error);
  if (error) {
    fs::remove(temporary, ignored);
    throw RegistryError("cannot create the key-hash secret " + path + ": " + error.message());
  }
}

}  // namespace

bool ValidTunnelName(std::string_view name) {
  // The length limit is in bytes, not characters: a name of two-byte Cyrillic letters fits 32 of
  // them.
  if (name.empty() || name.size() > kMaxTunnelNameLength || name.front() == '-' || name.front() == ' ') return false;
  // Whole UTF-8 sequences without control characters: the name is shown to users and converted for the
  // program.
  for (size_t at = 0; at < name.size();) {
    const auto lead = static_cast<unsigned char>(name[at]);
    size_t extra;
    // The lead byte gives the count of continuation bytes; 0x80 to 0xC1 (stray continuations and
    // overlong two-byte leads) and anything above 0xF4 are refused.
    if (lead < 0x80)
      extra = 0;
    else if (lead >= 0xC2 && lead <= 0xDF)
      extra = 1;
    else if ((lead & 0xF0) == 0xE0)
      extra = 2;
    else if (lead >= 0xF0 && lead <= 0xF4)
      extra = 3;
    else
      return false;
    // ASCII control bytes and DEL are refused here; both are single-byte leads below 0x80.
    if (lead < 0x20 || lead == 0x7F) return false;
    // The last continuation byte sits at at + extra, which must be inside the name: a two-byte
    // lead as the final byte gives at + 1 == size and fails.
    if (extra > 0 && at + extra >= name.size()) return false;  // cut short
    for (size_t i = 1; i <= extra; ++i)
      if ((static_cast<unsigned char>(name[at + i]) & 0xC0) != 0x80) return false;
    at += extra + 1;
  }
  return true;
}

std::string NewTunnelKey() {
  EnsureSodium();
  // Crockford's base32: no I, L, O or U to mistake when a key is read out or typed.
  static constexpr char kSymbols[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  // Five groups of five symbols joined by dashes, 29 characters in all; each symbol carries 5
  // bits, so 25 symbols give 125 bits.
  std::string key;
  for (int group = 0; group < 5; ++group) {
    if (group > 0) key.push_back('-');
    for (int i = 0; i < 5; ++i) key.push_back(kSymbols[randombytes_uniform(32)]);
  }
  return key;
}

// --- SQLite plumbing --------------------------------------------------------------------------------

class TunnelRegistry::Statement {
 public:
  // Fail throws, so a Statement whose preparation failed is never stepped.
  Statement(TunnelRegistry& registry, const char* sql) : registry_(registry) {
    const int code = sqlite3_prepare_v2(registry.db_, sql, -1, &statement_, nullptr);
    if (code != SQLITE_OK) registry.Fail(code, "cannot read the registry");
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement& Text(int at, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes when binding, so the view may end before Step
    // runs.
    sqlite3_bind_text(statement_, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // Key hashes are bound as blobs because a value bound as text never compares equal to a stored
  // BLOB.
  Statement& Blob(int at, const std::string& bytes) {
    sqlite3_bind_blob(statement_, at, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Int(int at, int64_t value) {
    sqlite3_bind_int64(statement_, at, value);
    return *this;
  }
  // True while a row is there.
  bool Step() {
    const int code = sqlite3_step(statement_);
    if (code == SQLITE_ROW) return true;
    if (code == SQLITE_DONE) return false;
    // Fail never returns, so an error ends the step with a RegistryError instead of a false that
    // would look like the end of the rows.
    registry_.Fail(code, "the registry could not be read or changed");
  }
  int64_t IntAt(int column) { return sqlite3_column_int64(statement_, column); }
  std::string TextAt(int column) {
    // Read as a blob so the bytes come back exactly as stored; a NULL column, such as a tunnel
    // without a device, gives an empty string.
    const auto* text = sqlite3_column_blob(statement_, column);
    return text ? std::string(static_cast<const char*>(text), sqlite3_column_bytes(statement_, column)) : std::string();
  }
  int Changes() const { return sqlite3_changes(registry_.db_); }

 private:
  TunnelRegistry& registry_;
  sqlite3_stmt* statement_ = nullptr;
};

// BEGIN IMMEDIATE takes the write lock at once, so a locked registry fails before anything is read.
class TunnelRegistry::Transaction {
 public:
  explicit Transaction(TunnelRegistry& registry) : registry_(registry) { registry.Exec("BEGIN IMMEDIATE"); }
  // Any exit without Commit, including an exception from a Statement, rolls back; ROLLBACK's own
  // result is ignored here.
  ~Transaction() {
    if (!committed_) sqlite3_exec(registry_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void Commit() {
    // committed_ is set only after COMMIT succeeded; a failed COMMIT throws and leaves the
    // destructor to roll back.
    registry_.Exec("COMMIT");
    committed_ = true;
  }

 private:
  TunnelRegistry& registry_;
  bool committed_ = false;
};

TunnelRegistry::TunnelRegistry(std::string path, std::string secretPath, OpenMode mode, int busyMs)
    : path_(std::move(path)) {
  EnsureSodium();
  std::error_code error;
  // With an error code passed, a failed existence check counts as missing instead of throwing.
  const bool exists = fs::exists(path_, error);
  if (!exists) {
    if (mode == OpenMode::ExistingOnly)
      throw RegistryError("the registry " + path_ +
                          " does not exist: run `orvalis-relay init` or start the service once");
    // The folder too, kept to its owner: before a service manager made it, an admin's `init` does.
    const fs::path folder = fs::path(path_).parent_path();
    if (!folder.empty() && fs::create_directories(folder, error)) fs::permissions(folder, fs::perms::owner_all, error);
    // A secret already there is kept; only a missing one is made.
    if (!fs::exists(secretPath, error)) WriteNewSecret(secretPath);
  } else if (!fs::exists(secretPath, error)) {
    // An existing registry whose secret is gone is refused instead of getting a new secret, under
    // which none of its stored hashes would match.
    throw RegistryError("the key-hash secret " + secretPath + " is missing: the registry " + path_ +
                        " cannot check any tunnel key without it");
  }
  // The secret is read back even when just written, so one format check covers both paths.
  secret_ = ReadSecret(secretPath);
  // CREATE is asked only for a file that was missing; NOMUTEX means SQLite does not serialize use
  // of this connection, so it must not be used from two threads at once.
  const int flags = SQLITE_OPEN_READWRITE | (exists ? 0 : SQLITE_OPEN_CREATE) | SQLITE_OPEN_NOMUTEX;
  const int code = sqlite3_open_v2(path_.c_str(), &db_, flags, nullptr);
  if (code != SQLITE_OK) {
    const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
    sqlite3_close(db_);
    db_ = nullptr;
    throw RegistryError("cannot open the registry " + path_ + ": " + message);
  }
  // Lock waits last up to busyMs before BUSY reaches Fail.
  sqlite3_busy_timeout(db_, busyMs);
  // With extended codes on, Fail masks them to the primary code: SQLITE_BUSY_SNAPSHOT (517) & 0xFF
  // gives SQLITE_BUSY (5).
  sqlite3_extended_result_codes(db_, 1);
  try {
    // Without foreign_keys on, SQLite would neither enforce the devices reference nor cascade a
    // tunnel's deletion to its device row.
    Exec("PRAGMA foreign_keys = ON");
    Migrate();
    // The registry holds key hashes: nobody but its owner reads it.
    if (!exists) fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write, error);
  } catch (...) {
    // The destructor does not run when the constructor throws, so the connection is closed here.
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

TunnelRegistry::~TunnelRegistry() { sqlite3_close(db_); }

void TunnelRegistry::Exec(const char* sql) {
  const int code = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) Fail(code, "the registry could not be read or changed");
}

void TunnelRegistry::Fail(int code, const std::string& what) const {
  // Every branch throws; BUSY and LOCKED mean another program held the lock beyond busyMs, and
  // because each change is one transaction the message can say nothing changed.
  const int primary = code & 0xFF;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
    throw RegistryError("the registry " + path_ + " is locked by another program; nothing was changed (try again)");
  if (primary == SQLITE_READONLY || primary == SQLITE_PERM || primary == SQLITE_CANTOPEN)
    throw RegistryError("the registry " + path_ + " cannot be written (" + sqlite3_errmsg(db_) +
                        "); nothing was changed");
  if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT)
    throw RegistryError(path_ + " is not a readable registry (" + std::string(sqlite3_errmsg(db_)) + ")");
  throw RegistryError(what + " (" + path_ + ": " + sqlite3_errmsg(db_) + ")");
}

void TunnelRegistry::Migrate() {
  Transaction transaction(*this);
  Statement read(*this, "PRAGMA user_version");
  read.Step();
  // A new file reads 0 here, so every migration runs.
  const int64_t version = read.IntAt(0);
  if (version > kRegistrySchemaVersion)
    throw RegistryError("the registry " + path_ + " has schema version " + std::to_string(version) +
                        ", newer than this orvalis-relay knows (" + std::to_string(kRegistrySchemaVersion) + ")");
  if (version == kRegistrySchemaVersion) return;  // the transaction rolls back: nothing to do
  for (const Migration& migration : kMigrations) {
    // Migrations already in the file are skipped; each applied one records its number at once, in
    // the same transaction, so a failure rolls back schema and version together.
    if (migration.version <= version) continue;
    Exec(migration.sql);
    Exec(("PRAGMA user_version = " + std::to_string(migration.version)).c_str());
  }
  transaction.Commit();
}

// Keyed BLAKE2b under secret_: the same key always gives the same hash, so lookups can match it by
// equality in SQL.
std::string TunnelRegistry::KeyHash(std::string_view tunnelKey) const {
  std::string hash(kHashLength, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(hash.data()), hash.size(),
                     reinterpret_cast<const unsigned char*>(tunnelKey.data()), tunnelKey.size(),
                     reinterpret_cast<const unsigned char*>(secret_.data()), secret_.size());
  return hash;
}

// Throws on an unknown name, so callers inside a Transaction abort and roll back.
int64_t TunnelRegistry::TunnelIdByName(std::string_view name) {
  Statement find(*this, "SELECT id FROM tunnels WHERE name = ?");
  find.Text(1, name);
  if (!find.Step()) throw RegistryError("there is no tunnel named \"" + std::string(name) + "\"");
  return find.IntAt(0);
}

std::string TunnelRegistry::AddTunnel(std::string_view name, uint8_t localInterface) {
  if (!ValidTunnelName(name))
    throw RegistryError(
        "a tunnel name is 1 to 64 bytes of UTF-8 text without control characters, not starting "
        "with '-' or a blank");
  // The name check and the insert share the write lock, so no other program can take the name in
  // between; the UNIQUE columns back this up.
  Transaction transaction(*this);
  Statement taken(*this, "SELECT 1 FROM tunnels WHERE name = ?");
  taken.Text(1, name);
  if (taken.Step()) throw RegistryError("a tunnel named \"" + std::string(name) + "\" exists already");
  // Only the key's hash is stored; the plain key leaves only as the return value.
  const std::string key = NewTunnelKey();
  Statement insert(*this, "INSERT INTO tunnels (name, local_interface, key_hash) VALUES (?, ?, ?)");
  insert.Text(1, name).Int(2, localInterface).Blob(3, KeyHash(key));
  insert.Step();
  transaction.Commit();
  return key;
}

void TunnelRegistry::RemoveTunnel(std::string_view name) {
  Transaction transaction(*this);
  const int64_t id = TunnelIdByName(name);
  Statement remove(*this, "DELETE FROM tunnels WHERE id = ?");
  remove.Int(1, id);
  // The device row goes with the tunnel through ON DELETE CASCADE.
  remove.Step();
  transaction.Commit();
}

std::string TunnelRegistry::RekeyTunnel(std::string_view name) {
  Transaction transaction(*this);
  const int64_t id = TunnelIdByName(name);
  const std::string key = NewTunnelKey();
  Statement update(*this, "UPDATE tunnels SET key_hash = ? WHERE id = ?");
  // The old hash is overwritten, so the previous key stops matching at once.
  update.Blob(1, KeyHash(key)).Int(2, id);
  update.Step();
  transaction.Commit();
  return key;
}

void TunnelRegistry::SetDevice(std::string_view tunnelName, std::string_view identity) {
  Transaction transaction(*this);
  const int64_t id = TunnelIdByName(tunnelName);
  // Only another tunnel's claim on the identity is an error; the same tunnel already holding it
  // passes and is rewritten below.
  Statement owner(*this,
                  "SELECT t.name FROM devices d JOIN tunnels t ON t.id = d.tunnel_id WHERE d.identity = ? "
                  "AND d.tunnel_id != ?");
  owner.Text(1, identity).Int(2, id);
  if (owner.Step())
    throw RegistryError("the device " + std::string(identity) + " belongs to the tunnel \"" + owner.TextAt(0) +
                        "\" already (remove it there first)");
  // The tunnel's current device, if any, is removed first because tunnel_id is UNIQUE in devices.
  Statement clear(*this, "DELETE FROM devices WHERE tunnel_id = ?");
  clear.Int(1, id);
  clear.Step();
  Statement insert(*this, "INSERT INTO devices (identity, tunnel_id) VALUES (?, ?)");
  insert.Text(1, identity).Int(2, id);
  insert.Step();
  transaction.Commit();
}

std::vector<TunnelRecord> TunnelRegistry::Tunnels() {
  Statement all(*this,
                "SELECT t.id, t.name, t.local_interface, t.key_hash, d.identity FROM tunnels t "
                "LEFT JOIN devices d ON d.tunnel_id = t.id ORDER BY t.name");
  std::vector<TunnelRecord> tunnels;
  while (all.Step())
    tunnels.push_back({all.IntAt(0), all.TextAt(1), static_cast<uint8_t>(all.IntAt(2)), all.TextAt(3), all.TextAt(4)});
  return tunnels;
}

std::optional<TunnelRecord> TunnelRegistry::FindOne(const char* where, const std::string& value, int64_t number,
                                                    bool byNumber) {
  // where is fixed text from the three Find wrappers; caller data goes only through the single
  // placeholder.
  const std::string sql = std::string(
                              "SELECT t.id, t.name, t.local_interface, t.key_hash, d.identity FROM tunnels t "
                              "LEFT JOIN devices d ON d.tunnel_id = t.id WHERE ") +
                          where;
  Statement find(*this, sql.c_str());
  // The binding follows the clause: a number for an id, a blob when the clause compares key_hash,
  // text otherwise.
  if (byNumber)
    find.Int(1, number);
  else if (std::string_view(where).find("key_hash") != std::string_view::npos)
    find.Blob(1, value);
  else
    find.Text(1, value);
  // Only the first row is read; id, key_hash and identity are each unique, so at most one row
  // matches.
  if (!find.Step()) return std::nullopt;
  return TunnelRecord{find.IntAt(0), find.TextAt(1), static_cast<uint8_t>(find.IntAt(2)), find.TextAt(3),
                      find.TextAt(4)};
}

std::optional<TunnelRecord> TunnelRegistry::FindByKey(std::string_view tunnelKey) {
  return FindOne("t.key_hash = ?", KeyHash(tunnelKey), 0, false);
}

std::optional<TunnelRecord> TunnelRegistry::FindByDevice(std::string_view identity) {
  // The subquery gives at most one tunnel_id because identity is the primary key of devices.
  return FindOne("t.id = (SELECT tunnel_id FROM devices WHERE identity = ?)", std::string(identity), 0, false);
}

std::optional<TunnelRecord> TunnelRegistry::FindById(int64_t id) { return FindOne("t.id = ?", {}, id, true); }

int64_t TunnelRegistry::DataVersion() {
  // Commits made through this same connection leave the number unchanged; only other connections'
  // commits change it.
  Statement version(*this, "PRAGMA data_version");
  version.Step();
  return version.IntAt(0);
}

}  // namespace orv::relayd
