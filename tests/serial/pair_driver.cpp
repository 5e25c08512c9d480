// A tunnel with two slots for end-to-end tests of a Linux pair: a COM port slot worked by a real
// TComPortThread on pair <n>, and a second slot that this program stands in for.
//
// stdout, one line per event:
//   ASIDE <path>           the A-side path of the pair (first line)
//   STATUS <n>             the COM port slot's comportStatus after a status notification
//   SETTINGS <report>      a new settings report stored in the second slot
//   DATA <hex>             bytes the COM port slot queued for the second slot
//   END                    the worker has ended (last line)
// stdin, one command per line:
//   SEND <hex>             the second slot delivers these bytes to the COM port slot
//   QUIT (or end of input) stop the worker and exit
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "core/connection.h"
#include "core/notifications.h"
#include "core/trafficMonU.h"
#include "platform/posix/pair_emulation/pair_registry.h"
#include "serial/ComPortThread.h"

namespace {

struct Events : orv::SlotWaker, orv::NotificationSink {
  std::mutex mutex;
  std::condition_variable changed;
  bool woken = false;
  int statusPosts = 0;
  bool quit = false;

  void Wake() noexcept override {
    Notify([&] { woken = true; });
  }
  void Post(uint32_t, uint32_t message) noexcept override {
    if (message == orv::WM_SLOT_STATUS) Notify([&] { ++statusPosts; });
  }
  template <typename F>
  void Notify(F change) {
    std::lock_guard lock(mutex);
    change();
    changed.notify_all();
  }
};

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <pair number>\n", argv[0]);
    return 2;
  }
  const int pairNumber = std::atoi(argv[1]);
  const auto pair = orv::FindPair(pairNumber);
  if (!pair) {
    std::fprintf(stderr, "no pair %d\n", pairNumber);
    return 2;
  }
  Say("ASIDE " + pair->aSidePath.string());

  static Events events;  // outlives the worker, which may post until its very end
  orv::SetNotificationSink(&events);
  std::vector<orv::PHubInfo> hubs;
  const orv::PHubInfo hub = orv::NewHub(hubs, 1);
  hub->hubId = 1;
  const orv::PConnectionInfo comSlot = orv::NewConnection(orv::stComPort, hub, 10);
  const orv::PConnectionInfo other = orv::NewConnection(orv::stTCPClient, hub, 20);
  orv::AppendSlot(*hub, comSlot);
  orv::AppendSlot(*hub, other);
  comSlot->PortName.Set(orv::PairBSideName(pairNumber));
  auto wakerOwner = std::shared_ptr<orv::SlotWaker>(&events, [](orv::SlotWaker*) {});
  orv::InstallSlotWaker(*other, wakerOwner);

  auto worker = orv::TComPortThread::Create(comSlot);

  std::thread input([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.rfind("SEND ", 0) == 0) {
        orv::DeliverBytes(*other, FromHex(line.substr(5)));
      } else if (line == "QUIT") {
        break;
      }
    }
    events.Notify([&] { events.quit = true; });
  });

  int statusSeen = 0;
  while (true) {
    std::unique_lock lock(events.mutex);
    events.changed.wait(lock, [&] { return events.woken || events.statusPosts != statusSeen || events.quit; });
    const bool quit = events.quit;
    const int statusPosts = events.statusPosts;
    events.woken = false;
    lock.unlock();

    for (; statusSeen < statusPosts; ++statusSeen) Say("STATUS " + std::to_string(comSlot->comportStatus.load()));
    std::string report, bytes;
    {
      std::lock_guard slotLock(other->BytesCriticalSection);
      if (!other->latestLocalportSettingsSent) {
        report = other->latestLocalportSettingsString;
        other->latestLocalportSettingsSent = true;
      }
      bytes.swap(other->BytesToSend);
      other->HasDataFromOthers = false;
    }
    if (!report.empty()) Say("SETTINGS " + report);
    if (!bytes.empty()) Say("DATA " + orv::HexText(bytes));
    if (quit) break;
  }

  worker->Terminate();
  const bool ended = worker->WaitForEnd(std::chrono::seconds(10));
  input.join();
  Say(ended ? "END" : "WORKER DID NOT END");
  return ended ? 0 : 1;
}
