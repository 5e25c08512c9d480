// The server slot's listener on loopback, and the store of the connection settings dialog.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <fstream>

#include "core/live_workers.h"
#include "support/test_support.h"
#include "support/tunnel_fakes.h"
#include "tunnels/connection_settings.h"
#include "tunnels/server_slot.h"

namespace orv {
namespace {

using asio::ip::tcp;

tcp::socket Connect(asio::io_context& io, uint16_t port) {
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return socket;
}

TEST(TcpServerSlot, HoldsConnectionsWithoutDataAndAtMost64) {
  const PConnectionInfo slot = NewConnection(stTCPServer, nullptr, 1);
  const auto server = TcpServerSlot::Listen(slot, 0);
  ASSERT_TRUE(server);
  asio::io_context io;
  std::vector<tcp::socket> clients;
  for (size_t i = 0; i < TcpServerSlot::kMaxHeldConnections + 6; ++i)
    clients.push_back(Connect(io, server->LocalPort()));
  EXPECT_TRUE(test::WaitUntil([&] { return server->HeldConnections() == TcpServerSlot::kMaxHeldConnections; }));

  // The oldest connections were closed for the newer ones; nothing was ever sent.
  char byte = 0;
  asio::error_code ec;
  clients.front().read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(clients.back().available(), 0u);

  // A peer that closes is let go.
  clients.back().close();
  EXPECT_TRUE(test::WaitUntil([&] { return server->HeldConnections() == TcpServerSlot::kMaxHeldConnections - 1; }));

  server->Close();
  EXPECT_TRUE(server->WaitForEnd(std::chrono::seconds(10)));
  clients[10].read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof) << "the stop closes every held connection";
}

TEST(TcpServerSlot, APortInUseGivesNoServer) {
  const PConnectionInfo slot = NewConnection(stTCPServer, nullptr, 1);
  const auto first = TcpServerSlot::Listen(slot, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(TcpServerSlot::Listen(slot, first->LocalPort()), nullptr);
}

TEST(TcpServerSlot, ProgramExitEndsIt) {
  const auto server = TcpServerSlot::Listen(NewConnection(stTCPServer, nullptr, 1), 0);
  ASSERT_TRUE(server);
  EXPECT_TRUE(EndAllWorkers(std::chrono::seconds(10)));
  EXPECT_TRUE(server->WaitForEnd(std::chrono::seconds(0)));
}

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
