/*
 * Runs the admin command line through RunAdminCommand on a registry in a temporary directory,
 * capturing the exit code and both streams. One test follows a tunnel from creation through device
 * assignment, listing and rekeying. The other runs bad commands, checks each exit code and
 * message, and confirms the registry is left as it was.
 */
#include "relay-service/relay_admin.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "relay-service/tunnel_registry.h"
#include "support/temp_dir.h"

namespace orv::relayd {
namespace {

struct Result {
  int code;
  std::string out, err;
};

class RelayAdminTest : public ::testing::Test {
 protected:
  // Only the registry path is set; the other config fields keep their defaults.
  RelayAdminTest() { config.registry = (dir.path() / "registry.sqlite").string(); }
  Result Run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int code = RunAdminCommand(args, config, out, err);
    return {code, out.str(), err.str()};
  }

  test::TempDir dir{"orv relay admin"};
  RelayConfig config;
};

TEST_F(RelayAdminTest, AKeyIsPrintedOnceAloneAndWorks) {
  ASSERT_EQ(Run({"init"}).code, 0);
  const Result added = Run({"tunnel", "add", "meter", "--com-port"});
  ASSERT_EQ(added.code, 0) << added.err;
  // The key is the first output line; it must also be the whole of stdout and be absent from
  // stderr and from the listing.
  const std::string key = added.out.substr(0, added.out.find('\n'));
  EXPECT_EQ(added.out, key + "\n");
  EXPECT_EQ(added.err.find(key), std::string::npos);
  ASSERT_EQ(Run({"device", "set", "meter", "IMEI-1"}).code, 0);
  const Result listed = Run({"tunnel", "list"});
  EXPECT_EQ(listed.out, "NAME\tINTERFACE\tDEVICE\nmeter\tcom-port\tIMEI-1\n");
  EXPECT_EQ(listed.out.find(key), std::string::npos);

  const Result rekeyed = Run({"tunnel", "rekey", "meter"});
  ASSERT_EQ(rekeyed.code, 0);
  // A separate connection to the file confirms the rekey: the old key no longer matches and the
  // newly printed one does.
  TunnelRegistry registry(config.registry, config.HashSecretPath(), TunnelRegistry::OpenMode::ExistingOnly, 100);
  EXPECT_FALSE(registry.FindByKey(key));
  EXPECT_TRUE(registry.FindByKey(rekeyed.out.substr(0, rekeyed.out.find('\n'))));
}

TEST_F(RelayAdminTest, BadCommandsSayWhyAndChangeNothing) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {{"tunnel", "list"}, 1, "does not exist: run `orvalis-relay init`"},
      {{"init", "now"}, 2, "usage: orvalis-relay [--config FILE] init"},
      {{"tunnel"}, 2, "unknown command: tunnel"},
      {{"tunnel", "add"}, 2, "usage: orvalis-relay [--config FILE] tunnel add NAME [--com-port]"},
      {{"tunnel", "add", "x", "--serial"}, 2, "usage"},
      {{"tunnel", "add", "-x"}, 1, "a tunnel name is 1 to 64 bytes"},
      {{"tunnel", "add", "meter"}, 1, "exists already"},
      {{"tunnel", "remove", "pump"}, 1, "there is no tunnel named \"pump\""},
      {{"device", "set", "meter", "two words"}, 2, "a device identity is 1 to 64 printable ASCII"},
      {{"device", "set", "meter"}, 2, "usage"},
      {{"device", "clear", "meter"}, 2, "unknown command: device clear"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    // Case 0 runs before init to reach the missing-registry error; after it, one tunnel, meter, is
    // created for later cases to collide with or name.
    if (i == 1) {
      ASSERT_EQ(Run({"init"}).code, 0);
      ASSERT_EQ(Run({"tunnel", "add", "meter"}).code, 0);
    }
    const Result result = Run(c.args);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
  // Only meter survives, with interface none and device -, so no failed case changed anything.
  EXPECT_EQ(Run({"tunnel", "list"}).out, "NAME\tINTERFACE\tDEVICE\nmeter\tnone\t-\n");
}

}  // namespace
}  // namespace orv::relayd
