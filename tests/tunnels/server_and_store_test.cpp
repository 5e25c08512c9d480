// The server slot's listener on loopback, and the store of the connection settings dialog.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <fstream>

#if !defined(_WIN32)
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "core/live_workers.h"
#include "core/trafficMonU.h"
#include "support/test_support.h"
#include "support/tunnel_fakes.h"
#include "tunnels/connection_settings.h"
#include "tunnels/server_slot.h"

namespace orv {
namespace {

using asio::ip::tcp;

// Connects a blocking loopback client to the given port; connect throws on failure, so a refused
// connection stops the test at once instead of yielding a dead socket.
tcp::socket Connect(asio::io_context& io, uint16_t port) {
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return socket;
}

// The slot listens on port 0, so it gets a free ephemeral port. With 70 clients (64 + 6), the
// count must settle at the cap, the earliest client must be closed, and a held client must receive
// no bytes.
TEST(TcpServerSlot, HoldsConnectionsWithoutDataAndAtMost64) {
  const PConnectionInfo slot = NewConnection(stTCPServer, nullptr, 1);
  const auto server = TcpServerSlot::Listen(slot, 0);
  ASSERT_TRUE(server);
  asio::io_context io;
  std::vector<tcp::socket> clients;
  for (size_t i = 0; i < TcpServerSlot::kMaxHeldConnections + 6; ++i)
    clients.push_back(Connect(io, server->LocalPort()));
  // Polled, because accepts happen on the slot's own worker. The count only equals the cap once
  // every extra connection has displaced an older one.
  EXPECT_TRUE(test::WaitUntil([&] { return server->HeldConnections() == TcpServerSlot::kMaxHeldConnections; }));

  // The oldest connections were closed for the newer ones; nothing was ever sent.
  char byte = 0;
  asio::error_code ec;
  // The first client was among the six closed to make room, so its read ends with eof. Passing ec
  // keeps the error instead of throwing.
  clients.front().read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  // Zero bytes available on the newest held client shows the slot writes nothing when it accepts.
  EXPECT_EQ(clients.back().available(), 0u);

  // A peer that closes is let go.
  clients.back().close();
  // Closing one held client drops the count by exactly one, so the slot notices a peer's close
  // although no data ever arrived.
  EXPECT_TRUE(test::WaitUntil([&] { return server->HeldConnections() == TcpServerSlot::kMaxHeldConnections - 1; }));

  server->Close();
  EXPECT_TRUE(server->WaitForEnd(std::chrono::seconds(10)));
  // Indices 0 to 5 were displaced and 6 to 69 were held, so index 10 was still held: its eof can
  // only come from the stop.
  clients[10].read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof) << "the stop closes every held connection";
}

// The same slot info is reused for both listens, so only the port clash can make the second Listen
// return nullptr.
TEST(TcpServerSlot, APortInUseGivesNoServer) {
  const PConnectionInfo slot = NewConnection(stTCPServer, nullptr, 1);
  const auto first = TcpServerSlot::Listen(slot, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(TcpServerSlot::Listen(slot, first->LocalPort()), nullptr);
}

#if !defined(_WIN32)
// The search resumes one character after each match start, so overlapping matches count: "aaa"
// holds "aa" twice.
size_t Occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// With no descriptor left (EMFILE), a waiting connection makes every accept fail: the slot retries
// after a pause, logs the failure once, and takes the connection once descriptors are free again.
TEST(TcpServerSlot, AcceptWithoutDescriptorsBacksOffAndLogsOnce) {
#if defined(ORV_UNDEFINED_SANITIZER)
  GTEST_SKIP() << "the sanitizer's vptr check needs free descriptors: run in the release and tsan builds";
#endif
  // Logging is forced on and earlier text is drained, so the log taken later holds only this
  // test's lines. The old flag is restored at the end.
  const bool logging = LogEnabled.exchange(true);
  TakePendingLogText();
  const auto server = TcpServerSlot::Listen(NewConnection(stTCPServer, nullptr, 1), 0, ServerSlotTimings{20});
  ASSERT_TRUE(server);
  asio::io_context io;
  tcp::socket client(io);
  client.open(tcp::v4());  // its descriptor exists before the table is closed

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // dup returns the lowest free descriptor number. Setting the soft limit to it keeps every open
  // descriptor usable but forbids new ones: if 0 to 6 are open, dup gives 7 and the limit of 7
  // allows only 0 to 6.
  const int lowestFree = dup(client.native_handle());
  ASSERT_GE(lowestFree, 0);
  close(lowestFree);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);  // no new descriptor for anyone in this process
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  asio::error_code connected;
  // The connect uses the descriptor opened before the limit, so the handshake completes into the
  // listen backlog although the server cannot accept it.
  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->LocalPort()), connected);
  // Waiting for at least five failures shows the slot keeps retrying, not just failing once.
  const bool retried = test::WaitUntil([&] { return server->FailedAccepts() >= 5; });
  const std::string log = TakePendingLogText();
  // The limit is restored before the ASSERT on the connect result, so a failing assertion never
  // leaves the process unable to open descriptors.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(connected) << connected.message();

  EXPECT_TRUE(retried);
  // At least five accepts failed, yet the exception text must appear exactly once.
  EXPECT_EQ(Occurrences(log, "server exception: "), 1u) << log.substr(0, 2000);
  // Once the limit is back, the connection waiting in the backlog is accepted.
  EXPECT_TRUE(test::WaitUntil([&] { return server->HeldConnections() == 1; })) << "taken once descriptors are free";
  server->Close();
  EXPECT_TRUE(server->WaitForEnd(std::chrono::seconds(10)));
  LogEnabled = logging;
  TakePendingLogText();
}
#endif

// No Close is called: EndAllWorkers must end this slot along with every other worker, so a
// zero-length wait must already report its end.
TEST(TcpServerSlot, ProgramExitEndsIt) {
  const auto server = TcpServerSlot::Listen(NewConnection(stTCPServer, nullptr, 1), 0);
  ASSERT_TRUE(server);
  EXPECT_TRUE(EndAllWorkers(std::chrono::seconds(10)));
  EXPECT_TRUE(server->WaitForEnd(std::chrono::seconds(0)));
}

// Without a settings file the port defaults to 12892. Values from 1 to 65535 are taken and any
// other is refused. The refused 70000 comes after the taken 5000, so 5000 stays, and nothing is
// stored to a file.
TEST(ConnectionSettingsStore, PortIsRefusedOutsideItsRangeAndKeptWithoutOk) {
  test::TempFolder folder;
  TGeneralSettings general(folder.path() / "settings.cfg");
  ConnectionSettingsStore store(general);
  EXPECT_EQ(store.IncomingPort(), 12892);
  struct Case {
    int64_t port;
    bool taken;
  };
  for (const Case c : {Case{0, false}, Case{-1, false}, Case{65536, false}, Case{1, true}, Case{65535, true},
                       Case{5000, true}, Case{70000, false}}) {
    EXPECT_EQ(store.SetIncomingPort(c.port), c.taken) << c.port;
  }
  EXPECT_EQ(store.IncomingPort(), 5000);
}

// The lines are trimmed and blank ones dropped. The section keys follow the lines' positions in
// the given list, so " 111 " at 0 and "222" at 3 give sec0 and sec3. Rule 0 writes AllowAllIMEI as
// "1": afterwards only the listed "111" is refused and an unlisted number such as "333" is
// allowed.
TEST(ConnectionSettingsStore, OkStoresTheRuleAndTheNonBlankLines) {
  test::TempFolder folder;
  const auto file = folder.path() / "settings.cfg";
  TGeneralSettings general(file);
  ConnectionSettingsStore store(general);
  EXPECT_EQ(store.ShowSetting().ruleItem, 1);  // no file: refuse all but the listed
  const auto ini = OpenIniFile(file);
  store.btnOKClick(0, {" 111 ", "", "  ", "222"}, *ini);
  EXPECT_EQ(ini->ReadSection("ExceptionList"), (std::vector<std::string>{"sec0", "sec3"}));
  EXPECT_EQ(ini->ReadString("General", "AllowAllIMEI", ""), "1");
  const auto shown = store.ShowSetting();
  EXPECT_EQ(shown.ruleItem, 0);
  EXPECT_EQ(shown.lines, (std::vector<std::string>{"111", "222"}));
  EXPECT_FALSE(general.isIMEIAllowed("111"));
  EXPECT_TRUE(general.isIMEIAllowed("333"));
}

}  // namespace
}  // namespace orv
