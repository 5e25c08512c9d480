// The idle cost of relay sessions: N working sessions, each in a tunnel of its own with a COM port
// slot beside it, authorized against a relay service and left without traffic. Prints the process CPU
// time they take, per session and second, as a share of one core (goal: at most 0.2 %).
//
//   bench_session_idle --server HOST:PORT --initial-key HEX32 --key KEY [--sessions 20] [--seconds 10]
//
// The service runs in a process of its own (bench/session_bench.sh starts relay-sim), so only the
// sessions' own work is counted.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/connection.h"
#include "session/relay_session.h"
#include "settings/relay_settings.h"

int main(int argc, char** argv) {
  using namespace orv;
  std::string server, key;
  std::optional<ByteString> initialKey;
  int sessions = 20;
  double seconds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    const std::string value = argv[i + 1];
    if (option == "--server")
      server = value;
    else if (option == "--initial-key")
      initialKey = ParseRelayKeyHex(value);
    else if (option == "--key")
      key = value;
    else if (option == "--sessions")
      sessions = std::stoi(value);
    else if (option == "--seconds")
      seconds = std::stod(value);
  }
  if (server.empty() || !initialKey || key.empty() || sessions < 1 || seconds <= 0) {
    std::fprintf(stderr,
                 "usage: bench_session_idle --server HOST:PORT --initial-key HEX32 --key KEY "
                 "[--sessions N] [--seconds S]\n");
    return 64;
  }

  RelaySettings settings;
  settings.defaultServername = server;
  settings.InitialRelayKey = *initialKey;
  std::vector<PHubInfo> hubs;
  std::vector<PConnectionInfo> clients;
  std::vector<std::shared_ptr<TOrvalisThread>> threads;
  for (int i = 0; i < sessions; ++i) {
    const PHubInfo hub = NewHub(hubs, static_cast<uint32_t>(i + 1));
    const PConnectionInfo com = NewConnection(stComPort, hub, 0);
    const PConnectionInfo client = NewConnection(stTCPClient, hub, 0);
    AppendSlot(*hub, com);
    AppendSlot(*hub, client);
    clients.push_back(client);
    threads.push_back(TOrvalisThread::Create(false, client, key, settings));
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    int authorized = 0;
    for (const auto& c : clients) authorized += c->orvConnectionStatus.load() == orvConnectedAndAuthorized;
    if (authorized == sessions) break;
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "only %d of %d sessions were authorized\n", authorized, sessions);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  const std::clock_t cpuBefore = std::clock();
  const auto wallBefore = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const std::clock_t cpuAfter = std::clock();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
  const double cpu = static_cast<double>(cpuAfter - cpuBefore) / CLOCKS_PER_SEC;

  int stillAuthorized = 0;
  for (const auto& c : clients) stillAuthorized += c->orvConnectionStatus.load() == orvConnectedAndAuthorized;
  const double share = 100.0 * cpu / wall / sessions;
  std::printf("idle sessions: %d (authorized throughout: %d), idle time: %.1f s\n", sessions, stillAuthorized, wall);
  std::printf("process CPU time: %.1f ms; per session per second: %.4f %% of one core (goal <= 0.2 %%)\n", cpu * 1000,
              share);

  for (const auto& t : threads) t->Terminate();
  for (const auto& t : threads) t->WaitFor(5000);
  return share <= 0.2 && stillAuthorized == sessions ? 0 : 1;
}
