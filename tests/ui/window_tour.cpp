// window-tour: the real window against a running relay-sim, driven through its own controls, with a
// picture of each state a user meets: the empty first start, two tunnels at work, the traffic monitor,
// the interfering-tunnel question, the connection settings dialog, the relay service settings, the
// settings menu and the about box. scripts/screenshots runs it under Xvfb with the settings pointing at
// relay-sim and the tour scenario; with "en" the window speaks English and the pictures are named en-*.
//
// usage: window-tour <output folder> [en]
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "core/live_workers.h"
#include "core/trafficMonU.h"
#include "tunnels/pair_place.h"
#include "ui/IMEIfirewallU.h"
#include "ui/MainU.h"
#include "ui/application_setup.h"
#include "ui/connectionItemFrame.h"
#include "ui/hubFrame.h"
#include "ui/platform_window_services.h"
#include "ui/relay_settings_dialog.h"
#include "ui/state_lamp.h"
#include "ui/traffic_monitor.h"

namespace orv {
namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "window-tour: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

void WaitFor(const std::function<bool()>& condition, const std::string& what,
             std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) Fail("timed out waiting for " + what);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
}

void Settle() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  WaitFor([&] { return std::chrono::steady_clock::now() > until; }, "the window to settle");
}

class Tour {
 public:
  Tour(const QString& folder, const QString& prefix)
      : folder_(folder), prefix_(prefix), parts_(MakePlatformWindowParts()) {
    window_ = std::make_unique<TfrmOrvalisTunnel>(std::move(parts_.services));
    window_->SetTrafficMonitor(&monitor_);
    window_->SetConnectionSettingsDialog(&firewall_);
  }

  void Run() {
    window_->move(40, 40);
    window_->show();
    WaitFor([this] { return window_->ConnectionSettings() != nullptr; }, "the first show");
    Settle();
    Save(window_->grab(), "01-first-start.png");

    window_->ToggleTrafficMonitor();  // Ctrl+O: the log from here on
    monitor_.move(40, 520);
    AddTunnel("DEMO-0000-0000-0001");
    AddTunnel("DEMO-0000-0000-0002");
    window_->btnApply->click();
    const TunnelPanel& first = *window_->Manager()->Tunnels()[0];
    const TunnelPanel& second = *window_->Manager()->Tunnels()[1];
    WaitFor([&] { return Lamp(first, 0) == orv::Lamp::Green && Lamp(second, 0) == orv::Lamp::Yellow; },
            "the demo tunnel open and the second one waiting for its device");
#ifndef _WIN32
    // A program on the first pair: the demo device echoes what it writes.
    const SlotPanel& com = *first.Slots()[1];
    QFile port(QString::fromStdString(
        UserSidePath({com.selectedComHuman, com.fSelectedComportName, first.fComportPairIdHint})));
    if (!port.open(QIODevice::ReadWrite | QIODevice::Unbuffered)) Fail("cannot open " + port.fileName().toStdString());
    port.write("AT+GMR\r\n");
    WaitFor([&] { return com.connectionInfo->BytesWritten.load() >= 8; }, "the echo back on the port");
    WaitFor([&] { return Lamp(first, 1) == orv::Lamp::Green; }, "the port opened by the program");
#else
    // Under Wine com0com's stand-in counts the pair's program side open all along: the tour shows the
    // tunnels at work without a program of its own on the pair.
    WaitFor([&] { return first.Slots().size() == 2 && first.Slots()[1]->WorkMode; }, "the COM port slot at work");
#endif
    Settle();
    Save(window_->grab(), "02-two-tunnels-working.png");
    monitor_.ShowPendingLines();
    Save(monitor_.grab(), "04-traffic-monitor.png");
#ifndef _WIN32
    port.close();
#endif
    window_->ToggleTrafficMonitor();  // Ctrl+O again: hidden

    window_->btnConfig->click();
    AddTunnel("DEMO-0000-0000-0003");
    bool asked = false;
    QTimer answer;
    answer.setInterval(20);
    QObject::connect(&answer, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || asked) return;
      asked = true;
      Settle();
      Save(window_->screen()->grabWindow(0, 0, 0, 40 + window_->frameGeometry().width() + 40,
                                         40 + window_->frameGeometry().height() + 40),
           "03-interfering-question.png");
      box->button(QMessageBox::Cancel)->click();
    });
    answer.start();
    window_->btnApply->click();
    WaitFor([&] { return asked && !window_->Manager()->Working(); }, "the interfering-tunnel question");
    answer.stop();

    firewall_.move(40, 40);
    firewall_.ShowSetting();
    Settle();
    Save(firewall_.grab(), "05-connection-settings.png");
    firewall_.hide();

    // The settings menu, the relay service's dialog and the about box, each taken as it is on screen.
    Settle();
    window_->mnuSettings->popup(window_->btnSettings->mapToGlobal(QPoint(0, window_->btnSettings->height())));
    WaitFor([this] { return window_->mnuSettings->isVisible(); }, "the settings menu");
    Settle();
    Save(window_->screen()->grabWindow(0, 0, 0, 40 + window_->frameGeometry().width() + 40,
                                       40 + window_->frameGeometry().height() + 200),
         "06-settings-menu.png");
    window_->mnuSettings->hide();
    GrabModal<TfrmRelaySettings>([this] { window_->actRelayServer->trigger(); }, "07-relay-server.png");
    GrabModal<QMessageBox>([this] { window_->actAbout->trigger(); }, "08-about.png");

    // The tour's pairs go with their tunnels.
    while (!window_->Manager()->Tunnels().empty()) {
      window_->TunnelFrame(window_->Manager()->Tunnels()[0]->FrameHandle())->btnDeleteTunnel->click();
      Settle();
    }
    window_->close();
    if (!window_->EndWork(kWorkerExitWait)) Fail("workers left after the window closed");
    window_.reset();
  }

 private:
  // Runs `open`, which shows a modal window of type W; takes its picture and closes it.
  template <typename W>
  void GrabModal(const std::function<void()>& open, const char* name) {
    bool taken = false;
    QTimer grab;
    grab.setInterval(20);
    QObject::connect(&grab, &QTimer::timeout, [&] {
      auto* modal = qobject_cast<W*>(QApplication::activeModalWidget());
      if (!modal || taken) return;
      taken = true;
      Settle();
      Save(modal->grab(), name);
      modal->reject();
    });
    grab.start();
    open();
    if (!taken) Fail(std::string("no window for ") + name);
  }

  void AddTunnel(const char* key) {
    window_->btnAddTunnel->click();
    const TunnelPanel& tunnel = *window_->Manager()->Tunnels().back();
    TfrmConnectionItemFrame* client =
        window_->TunnelFrame(tunnel.FrameHandle())->SlotFrame(tunnel.ClientSlot()->FrameHandle());
    client->edtTunnelKey->setText(QString::fromLatin1(key));
    emit client->edtTunnelKey->textEdited(client->edtTunnelKey->text());
    client->btnApplyTunnelKey->click();
    if (tunnel.Slots().size() != 2) Fail(std::string("the key ") + key + " brought no COM port slot");
  }

  orv::Lamp Lamp(const TunnelPanel& tunnel, size_t slot) const {
    if (tunnel.Slots().size() <= slot) return orv::Lamp::Grey;
    TfrmConnectionItemFrame* frame =
        window_->TunnelFrame(tunnel.FrameHandle())->SlotFrame(tunnel.Slots()[slot]->FrameHandle());
    return frame ? frame->imgConnection->State() : orv::Lamp::Grey;
  }

  void Save(const QPixmap& picture, const char* name) {
    const QString path = QDir(folder_).filePath(prefix_ + QString::fromLatin1(name));
    if (!picture.save(path)) Fail("cannot write " + path.toStdString());
    std::printf("%s\n", path.toStdString().c_str());
  }

  QString folder_;
  QString prefix_;
  PlatformWindowParts parts_;
  TfrmTrafficMonitor monitor_;
  TfrmIMEIFirewall firewall_;
  std::unique_ptr<TfrmOrvalisTunnel> window_;
};

}  // namespace
}  // namespace orv

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  // The pictures of the window in English are taken in a second run with "en".
  if (argc != 2 && !(argc == 3 && QString::fromLatin1(argv[2]) == orv::kEnglish))
    orv::Fail("usage: window-tour <output folder> [en]");
  orv::SetUpApplication(application, argc == 3 ? orv::kEnglish : orv::kRussian);
  QDir().mkpath(QString::fromLocal8Bit(argv[1]));
  orv::Tour(QString::fromLocal8Bit(argv[1]), argc == 3 ? QStringLiteral("en-") : QString()).Run();
  return 0;
}
