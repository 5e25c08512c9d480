// The real TCP client's connect with its host name lookup: the lookup is the test's own (no name server
// is ever asked), the connections go to a listener on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "scripted_service.h"
#include "session/tcp_client.h"
#include "support/test_support.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

// A lookup that answers at once, or, while `hang` is set, only once the test opens the gate.
struct LookupGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool hang = false;
  bool open = false;
  int calls = 0;
  int running = 0;
  std::vector<std::string> hosts;
  std::vector<std::string> answer;
  std::string error;  // thrown instead of answering when not empty
};

HostLookup Lookup(const std::shared_ptr<LookupGate>& gate) {
  return [gate](const std::string& host) {
    std::unique_lock lock(gate->mutex);
    ++gate->calls;
    ++gate->running;
    gate->hosts.push_back(host);
    gate->changed.notify_all();
    const bool released = !gate->hang || gate->changed.wait_for(lock, 20s, [&] { return gate->open; });
    --gate->running;
    gate->changed.notify_all();
    if (!released) throw std::runtime_error("the test never released the lookup");
    if (!gate->error.empty()) throw std::runtime_error(gate->error);
    return gate->answer;
  };
}

class TcpClientConnect : public ::testing::Test {
 protected:
  void TearDown() override {
    // No lookup thread outlives its test.
    std::unique_lock lock(gate->mutex);
    gate->open = true;
    gate->changed.notify_all();
    EXPECT_TRUE(gate->changed.wait_for(lock, 10s, [&] { return gate->running == 0; }));
  }

  void SetAnswer(std::vector<std::string> answer, std::string error = {}) {
    std::lock_guard lock(gate->mutex);
    gate->answer = std::move(answer);
    gate->error = std::move(error);
  }
  int Calls() {
    std::lock_guard lock(gate->mutex);
    return gate->calls;
  }
  int Running() {
    std::lock_guard lock(gate->mutex);
    return gate->running;
  }
  void OpenGate() {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
    gate->changed.notify_all();
  }

  // Connects a new client of the link; the error text, "" once connected.
  std::string ConnectTo(const std::string& host, uint32_t timeoutMs, bool* connected = nullptr) {
    auto client = link->NewClient(5000);
    try {
      client->Connect(host, service.Port(), timeoutMs, [connected] {
        if (connected) *connected = true;
      });
    } catch (const std::exception& e) {
      return e.what();
    }
    return client->Connected() ? "" : "not connected";
  }

  test::ScriptedService service{[](test::ServiceConnection& c) { c.WaitPeerClosed(5s); }};
  std::shared_ptr<LookupGate> gate = std::make_shared<LookupGate>();
  std::shared_ptr<TcpLink> link = NewAsioTcpLink(Lookup(gate));
};

struct LookupCase {
  const char* name;
  const char* host;
  std::vector<std::string> answer;
  const char* lookupError;  // "" when the lookup answers
  const char* error;        // nullptr: connected; "": any error
  int lookups;
};

void PrintTo(const LookupCase& c, std::ostream* out) { *out << c.name; }

class LookupOutcome : public TcpClientConnect, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(LookupOutcome, DecidesTheConnection) {
  const LookupCase& c = GetParam();
  SetAnswer(c.answer, c.lookupError);
  bool connected = false;
  const std::string error = ConnectTo(c.host, 5000, &connected);
  if (!c.error) {
    EXPECT_EQ(error, "");
    EXPECT_TRUE(connected);
  } else {
    EXPECT_FALSE(connected);
    EXPECT_NE(error, "");
    if (*c.error) {
      EXPECT_EQ(error, c.error);
    }
  }
  EXPECT_EQ(Calls(), c.lookups);
  std::lock_guard lock(gate->mutex);
  if (c.lookups > 0) {
    EXPECT_EQ(gate->hosts.at(0), c.host);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LookupOutcome,
    ::testing::Values(LookupCase{"name_is_looked_up", "relay.test", {"127.0.0.1"}, "", nullptr, 1},
                      LookupCase{"numeric_address_is_not_looked_up", "127.0.0.1", {}, "", nullptr, 0},
                      // Port closed on ::1, or no IPv6 at all: the next address is tried.
                      LookupCase{"every_address_in_turn", "relay.test", {"::1", "127.0.0.1"}, "", nullptr, 1},
                      LookupCase{
                          "lookup_error_is_the_connect_error", "relay.test", {}, "name not known", "name not known", 1},
                      LookupCase{"no_address", "relay.test", {}, "", "", 1}),
    test::ByCaseName());

TEST_F(TcpClientConnect, ConnectTimeLimitCoversAHangingLookup) {
  gate->hang = true;
  bool connected = false;
  EXPECT_EQ(ConnectTo("relay.test", 200, &connected), "Host name lookup timed out.");
  EXPECT_FALSE(connected);
  EXPECT_EQ(Running(), 1) << "the attempt waited for the lookup to end";
}

TEST_F(TcpClientConnect, AbortEndsAHangingLookupAtOnce) {
  gate->hang = true;
  auto attempt = std::async(std::launch::async, [&] { return ConnectTo("relay.test", 60000); });
  ASSERT_TRUE(test::WaitUntil([&] { return Running() == 1; }));
  link->Abort();
  ASSERT_EQ(attempt.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(attempt.get(), "Operation aborted.");
  EXPECT_EQ(Running(), 1) << "the abort waited for the lookup to end";
}

TEST_F(TcpClientConnect, AnAnswerTooLateForItsAttemptServesTheNext) {
  gate->hang = true;
  SetAnswer({"127.0.0.1"});
  EXPECT_EQ(ConnectTo("relay.test", 100), "Host name lookup timed out.");
  EXPECT_EQ(ConnectTo("relay.test", 100), "Host name lookup timed out.");
  EXPECT_EQ(Calls(), 1) << "a second lookup of the same host while the first still runs";

  OpenGate();
  ASSERT_TRUE(test::WaitUntil([&] { return Running() == 0; }));
  EXPECT_EQ(ConnectTo("relay.test", 5000), "");
  EXPECT_EQ(Calls(), 1);
  // An answer serves one attempt; the next looks the name up afresh.
  EXPECT_EQ(ConnectTo("relay.test", 5000), "");
  EXPECT_EQ(Calls(), 2);
}

// A held session asks whether its service is still there without reading what waits.
TEST(TcpClientPeer, AClosedPeerIsNoticedWithoutReading) {
  test::ScriptedService service{[](test::ServiceConnection& c) { c.Close(); }};
  auto client = NewAsioTcpLink()->NewClient(5000);
  client->Connect("127.0.0.1", service.Port(), 5000, nullptr);
  EXPECT_TRUE(test::WaitUntil([&] { return !client->PeerStillThere(); }));
  EXPECT_FALSE(client->Connected());
}

}  // namespace
}  // namespace orv
