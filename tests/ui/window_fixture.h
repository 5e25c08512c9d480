#pragma once
// The main window over the tunnel fakes, with an answerer for its message boxes and a wait that keeps
// the event loop turning until a condition holds.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/trafficMonU.h"
#include "support/tunnel_fakes.h"
#include "ui/IMEIfirewallU.h"
#include "ui/MainU.h"
#include "ui/connectionItemFrame.h"
#include "ui/hubFrame.h"
#include "ui/traffic_monitor.h"

namespace orv::test {

// Runs the event loop until `condition` holds or `timeout` passes; returns its last value.
inline bool ProcessUntil(const std::function<bool()>& condition,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return condition();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return true;
}

// Handles every event already posted (the notifications of what just ran included), without waiting for
// more.
inline void ProcessPosted() {
  for (int round = 0; round < 3; ++round) QCoreApplication::processEvents();  // a handler may post again
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Answers every message box the window opens: records its text and presses the chosen button.
class BoxAnswerer {
 public:
  BoxAnswerer() {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Answer(); });
    timer_.start();
  }
  QMessageBox::StandardButton answer = QMessageBox::Cancel;
  std::vector<std::string> texts;
  std::function<void(QMessageBox&)> onBox;  // before it is answered

 private:
  void Answer() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || box->property("answered").toBool()) return;
    box->setProperty("answered", true);
    texts.push_back(box->text().toStdString());
    if (onBox) onBox(*box);
    QAbstractButton* button = box->button(answer);
    if (!button) button = box->button(QMessageBox::Ok);
    button->click();
  }
  QTimer timer_;
};

class WindowTest : public testing::Test {
 protected:
  WindowTest() { std::ofstream(parts.folder.path() / "not-a-folder") << "a file where a folder would be"; }
  ~WindowTest() override {
    window.reset();
    LogEnabled = false;
  }

  WindowServices Services() {
    const TunnelServices tunnels = parts.Services();
    WindowServices services;
    services.pairs = tunnels.pairs;
    services.workers = tunnels.workers;
    services.openSettings = tunnels.openSettings;
    services.relaySettings = [] { return RelaySettings{}; };
    services.checkKey = [this, check = tunnels.checkKey](std::string_view key, const RelaySettings& settings,
                                                         const std::function<void()>& keepAlive) {
      if (duringKeyCheck) duringKeyCheck(keepAlive);
      return check(key, settings, keepAlive);
    };
    services.readGeneralSettings = [this] { return std::make_unique<TGeneralSettings>(parts.settingsFile); };
    services.refreshPairs = [this](MainThreadInvoker&, TReceiveComportPairs) { ++refreshes; };
    services.pairWatchFolder = pairWatchFolder;
    services.trayAvailable = [] { return true; };
    services.tunnelTimings = tunnels.timings;
    services.refreshDelayMs = 40;
    services.keyPlatform = keyPlatform;
    return services;
  }

  // The window as the program creates it, shown, after its first show has run.
  TfrmOrvalisTunnel& Open() {
    window = std::make_unique<TfrmOrvalisTunnel>(Services());
    window->SetTrafficMonitor(&monitor);
    window->SetConnectionSettingsDialog(&firewall);
    window->show();
    // The first show runs whole in one turn of the loop; then its notifications are handled.
    EXPECT_TRUE(ProcessUntil([this] { return window->ConnectionSettings() != nullptr; }));
    ProcessPosted();
    return *window;
  }

  // Saves tunnels whose keys the fake service accepts with a COM port, as an earlier run would have.
  void SaveAppliedTunnels(const std::vector<std::string>& keys) {
    TunnelManager manager(parts.Services());
    for (const std::string& key : keys) {
      parts.keys.Accept(key, 1);
      TunnelPanel& tunnel = manager.AddTunnel();
      tunnel.ClientSlot()->edtTunnelKey.Type(key);
      tunnel.ClientSlot()->btnApplyTunnelKeyClick(true);
    }
    parts.router.Dispatch();
  }

  std::vector<TfrmConnection*> TunnelFrames() const {
    std::vector<TfrmConnection*> frames;
    for (const auto& tunnel : window->Manager()->Tunnels())
      if (TfrmConnection* frame = window->TunnelFrame(tunnel->FrameHandle())) frames.push_back(frame);
    return frames;
  }
  TfrmConnectionItemFrame* SlotFrame(const TunnelPanel& tunnel, const SlotPanel& slot) const {
    TfrmConnection* frame = window->TunnelFrame(tunnel.FrameHandle());
    return frame ? frame->SlotFrame(slot.FrameHandle()) : nullptr;
  }
  std::string Stored(const std::string& key) {
    return OpenIniFile(parts.settingsFile)->ReadString("Connections", key, "<none>");
  }

  TunnelFixtureParts parts;
  std::filesystem::path pairWatchFolder;
  QString keyPlatform;  // whose native key codes the tests' key events carry; empty: Qt's platform
  int refreshes = 0;
  std::function<void(const std::function<void()>& keepAlive)> duringKeyCheck;
  BoxAnswerer boxes;
  TfrmTrafficMonitor monitor;
  TfrmIMEIFirewall firewall;
  std::unique_ptr<TfrmOrvalisTunnel> window;
};

}  // namespace orv::test
