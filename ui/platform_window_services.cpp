/*
 * Builds the window's real services on top of the platform's pair services. It sets the pair
 * tools' event processing, records the utility folder, and creates the pair access and the worker
 * factory. It then fills WindowServices with pointers to these and with functions that read
 * settings or start a refresh. The two steps that can throw are caught and logged, so the window
 * still starts without them.
 */
#include "ui/platform_window_services.h"

#include <QCoreApplication>

#include "core/trafficMonU.h"
#include "pairs/c0c_install_dir.h"
#include "pairs/pair_services.h"
#include "settings/config_file.h"
#include "settings/relay_settings.h"
#include "tunnels/pair_place.h"
#include "tunnels/platform_services.h"

namespace orv {
namespace {

RelaySettings ReadRelaySettings() {
  // Built fresh at each call from the settings file, so the next use sees values just saved.
  RelaySettings settings;
  settings.defaultServername = ReadDefaultRelayServer();
  settings.InitialRelayKey = ReadInitialRelayKey();
  return settings;
}

}  // namespace

PlatformWindowParts MakePlatformWindowParts() {
  PairServices& pairServices = PlatformPairServices();
  // While the pair installer runs, the window stays painted and the user's input waits.
  pairServices.processMessages = [] { QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents); };
  try {
    RecordSetupUtilityFolder(PairToolsFolder(pairServices.files->ProgramFolder()));
  } catch (const std::exception& failure) {
    WriteLog(std::string("The pair utility's folder could not be recorded: ") + failure.what());
  }

  PlatformWindowParts parts;
  parts.pairs = NewPairAccess(pairServices);
  parts.workers = NewWorkerFactory(ReadRelaySettings);
  WindowServices& services = parts.services;
  // These pointers stay valid after `parts` is returned by value, because moving a unique_ptr
  // keeps the object's address; they last as long as the parts do.
  services.pairs = parts.pairs.get();
  services.workers = parts.workers.get();
  services.openSettings = [](bool create) { return OpenSettingsFile(create); };
  services.relaySettings = ReadRelaySettings;
  services.readGeneralSettings = [] { return std::make_unique<TGeneralSettings>(); };
  services.refreshPairs = [&pairServices](MainThreadInvoker& mainThread, TReceiveComportPairs receive) {
    // Each call starts a new refresher.
    TThreadPortsRefresher::Create(pairServices, mainThread, std::move(receive));
  };
  try {
    // On failure the folder keeps its default value.
    services.pairWatchFolder = PairChangeWatchFolder();
  } catch (const std::exception& failure) {
    WriteLog(std::string("Pair changes are not watched: ") + failure.what());
  }
  return parts;
}

}  // namespace orv
