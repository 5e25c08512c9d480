// OrvalisTunnel: the tunnel manager's window program. The event log starts with logging off, then the
// main window, the traffic monitor and the connection settings dialog are created in that order and
// only the main window is shown; at exit every worker gets a bounded time to end.
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "base/program_version.h"
#include "base/stop_request.h"
#include "core/live_workers.h"
#include "core/trafficMonU.h"
#include "settings/config_file.h"
#include "ui/IMEIfirewallU.h"
#include "ui/MainU.h"
#include "ui/application_setup.h"
#include "ui/platform_window_services.h"
#include "ui/traffic_monitor.h"

namespace orv {
namespace {

constexpr int kExitWorkersLeft = 3;

constexpr const char* kUsage =
    "usage: OrvalisTunnel [Qt's options, such as -platform NAME]   open the window\n"
    "       OrvalisTunnel --help | --version\n";

// --help and --version are answered before any window or display is touched; nullopt for a start.
std::optional<int> AnswerInformationRequest(int argc, char** argv) {
  if (argc != 2) return std::nullopt;
  const std::string_view request = argv[1];
  if (request == "--version")
    std::printf("OrvalisTunnel %.*s\n", static_cast<int>(kProgramVersion.size()), kProgramVersion.data());
  else if (request == "--help" || request == "-h")
    std::fputs(kUsage, stdout);
  else
    return std::nullopt;
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int Main(int argc, char** argv) {
  if (const std::optional<int> answered = AnswerInformationRequest(argc, argv)) return *answered;
  LogEnabled = false;  // the traffic monitor counts as hidden until Ctrl+O

  QApplication application(argc, argv);
  QString language = kRussian;
  try {
    language = SavedLanguage(*OpenSettingsFile(false));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "OrvalisTunnel: the language setting could not be read: %s\n", error.what());
  }
  SetUpApplication(application, language);

  PlatformWindowParts parts = MakePlatformWindowParts();
  parts.services.stopRequested = [] { return StopWasRequested(); };
  auto frmOrvalisTunnel = std::make_unique<TfrmOrvalisTunnel>(std::move(parts.services));
  TfrmTrafficMonitor frmTrafficMonitor;
  TfrmIMEIFirewall frmIMEIFirewall;
  frmOrvalisTunnel->SetTrafficMonitor(&frmTrafficMonitor);
  frmOrvalisTunnel->SetConnectionSettingsDialog(&frmIMEIFirewall);

  // SIGTERM and SIGINT close the window as the user would.
  frmOrvalisTunnel->WatchStopRequests(StopRequestDescriptor());

  frmOrvalisTunnel->show();
  const int code = application.exec();
  frmOrvalisTunnel->WatchStopRequests(-1);

  if (!frmOrvalisTunnel->EndWork(kWorkerExitWait)) {
    std::fprintf(stderr, "OrvalisTunnel: %zu workers had not ended %lld ms after the window closed\n",
                 LiveWorkerCount(), static_cast<long long>(kWorkerExitWait.count()));
    // A worker may still post to the window: it is left in place and the process ends.
    static_cast<void>(frmOrvalisTunnel.release());
    std::fflush(nullptr);
    std::_Exit(kExitWorkersLeft);
  }
  frmOrvalisTunnel.reset();
  return code;
}

}  // namespace
}  // namespace orv

int main(int argc, char** argv) { return orv::Main(argc, argv); }
