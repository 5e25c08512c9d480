/*
 * Keeps the dialog's port for this run only, and maps the firewall rule between GeneralSettings
 * and the dialog, item 0 meaning AllowAllIMEI.
 */
#include "tunnels/connection_settings.h"

namespace orv {

bool ConnectionSettingsStore::SetIncomingPort(int64_t port) {
  // 70000 or 0 returns false and leaves incomingPort_ unchanged.
  if (port < 1 || port > 65535) return false;
  incomingPort_ = static_cast<int32_t>(port);
  return true;
}

ConnectionSettingsStore::DialogContents ConnectionSettingsStore::ShowSetting() const {
  const TGeneralSettings::FirewallRule rule = general_.Snapshot();
  return DialogContents{rule.AllowAllIMEI ? 0 : 1, rule.ExceptionList};
}

void ConnectionSettingsStore::btnOKClick(int ruleItem, const std::vector<std::string>& lines, IniFile& ini) {
  general_.StoreFirewallRule(ruleItem == 0, lines, ini);
}

}  // namespace orv
