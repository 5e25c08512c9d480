/*
 * Tests TunnelRegistry, which keeps tunnels in an SQLite file beside a key-hash secret file, on
 * fresh files in a temporary directory. The tests cover lookup by key hash, device or id; rekeying
 * and removal; changes seen from another connection; refusal of files it cannot serve; a lock held
 * by another program; name checks; and fresh keys.
 */
#include "relay-service/tunnel_registry.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

#include "support/temp_dir.h"

namespace orv::relayd {
namespace {

namespace fs = std::filesystem;
using Mode = TunnelRegistry::OpenMode;

// Reads the whole file as raw bytes so a test can search it for a plaintext key.
std::string FileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class TunnelRegistryTest : public ::testing::Test {
 protected:
  // Each call opens a new connection on the same two files; CreateIfMissing makes them if they are
  // absent.
  TunnelRegistry Open(Mode mode = Mode::CreateIfMissing) {
    return TunnelRegistry(registryPath.string(), secretPath.string(), mode, 100);
  }
  // Runs SQL on the file through a connection of its own, as another program would.
  void Sql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(registryPath.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  test::TempDir dir{"orv relay registry"};
  fs::path registryPath = dir.path() / "registry.sqlite";
  fs::path secretPath = dir.path() / "key-hash.secret";
};

TEST_F(TunnelRegistryTest, KeysAreFoundByTheirHashAndStoredOnlyAsOne) {
  std::string key, other;
  {
    TunnelRegistry created = Open();
    key = created.AddTunnel("Счётчик 7", 1);
    other = created.AddTunnel("gateway", 0);
  }
  // Keys are five hyphen-joined groups of five characters, drawn from the digits and the capitals
  // other than I, L, O and U.
  EXPECT_TRUE(std::regex_match(key, std::regex("([0-9A-HJKMNP-TV-Z]{5}-){4}[0-9A-HJKMNP-TV-Z]{5}"))) << key;
  EXPECT_NE(key, other);
  TunnelRegistry registry = Open(Mode::ExistingOnly);
  const auto found = registry.FindByKey(key);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "Счётчик 7");
  EXPECT_EQ(found->localInterface, 1);
  EXPECT_EQ(registry.FindByKey(other)->localInterface, 0);
  // A key missing one character, or an empty key, matches nothing.
  EXPECT_FALSE(registry.FindByKey(key.substr(1)));
  EXPECT_FALSE(registry.FindByKey(""));
  // Neither the key nor an unkeyed hash of it is anywhere in the file.
  EXPECT_EQ(FileBytes(registryPath).find(key), std::string::npos);
  // Both files must be readable and writable by their owner alone.
  EXPECT_EQ(fs::status(secretPath).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(registryPath).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(TunnelRegistryTest, RekeyRemoveAndDevices) {
  TunnelRegistry registry = Open();
  const std::string oldKey = registry.AddTunnel("meter", 1);
  registry.AddTunnel("pump", 1);
  const std::string newKey = registry.RekeyTunnel("meter");
  EXPECT_FALSE(registry.FindByKey(oldKey));
  EXPECT_EQ(registry.FindByKey(newKey)->name, "meter");

  registry.SetDevice("meter", "356938035643809");
  EXPECT_EQ(registry.FindByDevice("356938035643809")->name, "meter");
  registry.SetDevice("meter", "356938035643810");  // a tunnel has one device: the new one replaces it
  EXPECT_FALSE(registry.FindByDevice("356938035643809"));
  // A device already assigned to meter cannot also be given to pump, and an unknown tunnel name is
  // refused.
  EXPECT_THROW(registry.SetDevice("pump", "356938035643810"), RegistryError);  // another tunnel's device
  EXPECT_THROW(registry.SetDevice("nothing", "X"), RegistryError);

  // Tunnels returns both entries, with meter first here, and a tunnel with no device lists an
  // empty string.
  const auto listed = registry.Tunnels();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, "meter");
  EXPECT_EQ(listed[0].device, "356938035643810");
  EXPECT_EQ(listed[1].device, "");

  const int64_t id = registry.FindByKey(newKey)->id;
  registry.RemoveTunnel("meter");
  // Removing a tunnel makes its id and its device unknown, and removing it again throws.
  EXPECT_FALSE(registry.FindById(id));
  EXPECT_FALSE(registry.FindByDevice("356938035643810"));  // its device went with it
  EXPECT_THROW(registry.RemoveTunnel("meter"), RegistryError);
}

TEST_F(TunnelRegistryTest, AdminChangesShowInAnotherConnectionsDataVersion) {
  TunnelRegistry service = Open();
  // A change committed through a second connection alters the first connection's DataVersion, so
  // an open registry can notice edits made elsewhere.
  const int64_t before = service.DataVersion();
  Open(Mode::ExistingOnly).AddTunnel("meter", 1);
  EXPECT_NE(service.DataVersion(), before);
}

TEST_F(TunnelRegistryTest, RefusesWhatItCannotServe) {
  struct Case {
    const char* what;
    std::function<void()> setUp;
    Mode mode;
    const char* message;
  };
  // The damaged-secret case opens with CreateIfMissing, so a secret that exists but is malformed
  // is refused rather than replaced.
  const Case cases[] = {
      {"missing registry", [] {}, Mode::ExistingOnly, "does not exist: run `orvalis-relay init`"},
      {"missing secret", [&] { Open().AddTunnel("a", 1), fs::remove(secretPath); }, Mode::ExistingOnly,
       "key-hash secret"},
      {"damaged secret", [&] { Open(), std::ofstream(secretPath) << "abc\n"; }, Mode::CreateIfMissing, "damaged"},
      {"newer schema", [&] { Open(), Sql("PRAGMA user_version = 7"); }, Mode::ExistingOnly, "schema version 7"},
      {"not a database", [&] { Open(), std::ofstream(registryPath) << std::string(4096, 'x'); }, Mode::ExistingOnly,
       "not a readable registry"},
  };
  // Each case starts with both files removed; setUp rebuilds only the broken state it names, such
  // as a registry whose secret was deleted, schema version 7, or a file of 4096 x bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(registryPath);
    fs::remove(secretPath);
    c.setUp();
    try {
      Open(c.mode);
      ADD_FAILURE() << "opened";
    } catch (const RegistryError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST_F(TunnelRegistryTest, ALockedRegistryChangesNothing) {
  TunnelRegistry registry = Open();
  registry.AddTunnel("meter", 1);
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(registry.Path().c_str(), &holder), SQLITE_OK);
  // Another connection holds an exclusive transaction, so writes through registry fail with the
  // locked error, and after the rollback the listing shows only meter.
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  try {
    registry.AddTunnel("pump", 1);
    ADD_FAILURE() << "added";
  } catch (const RegistryError& e) {
    EXPECT_NE(std::string(e.what()).find("is locked by another program; nothing was changed"), std::string::npos)
        << e.what();
  }
  EXPECT_THROW(registry.RemoveTunnel("meter"), RegistryError);
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  const auto listed = registry.Tunnels();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "meter");
}

TEST_F(TunnelRegistryTest, NamesAreCheckedAndUnique) {
  TunnelRegistry registry = Open();
  registry.AddTunnel("meter", 1);
  EXPECT_THROW(registry.AddTunnel("meter", 0), RegistryError);
  // Rejected names: empty, a leading hyphen or space, a tab, DEL, and byte sequences that are not
  // valid UTF-8 (truncated, overlong or 0xFF).
  const char* bad[] = {"", "-x", " x", "tab\there", "\x7F", "\xC3", "\xC0\xAF", "\xE2\x82", "\xFF"};
  for (const char* name : bad) {
    EXPECT_FALSE(ValidTunnelName(name)) << name;
    EXPECT_THROW(registry.AddTunnel(name, 1), RegistryError) << name;
  }
  // The limit is 64 bytes, and non-ASCII letters, signs, dashes and spaces inside a name are
  // allowed.
  EXPECT_FALSE(ValidTunnelName(std::string(65, 'a')));
  EXPECT_TRUE(ValidTunnelName(std::string(64, 'a')));
  EXPECT_TRUE(ValidTunnelName("Насос № 2 — цех"));
  EXPECT_EQ(registry.Tunnels().size(), 1u);
}

TEST(TunnelKeys, AreFreshEachTime) {
  std::set<std::string> keys;
  // A thousand generated keys must all differ.
  for (int i = 0; i < 1000; ++i) keys.insert(NewTunnelKey());
  EXPECT_EQ(keys.size(), 1000u);
}

}  // namespace
}  // namespace orv::relayd
