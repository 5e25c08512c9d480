#pragma once
// The store behind the connection settings dialog: the incoming-connections port the server slots
// listen on (for this run only, 12892 at start), and the firewall rule with its exception list, kept in
// GeneralSettings and the settings file.
#include <cstdint>
#include <string>
#include <vector>

#include "settings/general_settings.h"
#include "settings/ini_file.h"

namespace orv {

class ConnectionSettingsStore {
 public:
  static constexpr int32_t kDefaultIncomingPort = 12892;

  explicit ConnectionSettingsStore(TGeneralSettings& generalSettings) : general_(generalSettings) {}

  // The port field. A value outside 1 to 65535 is refused (false) and the field keeps its value; a
  // change stays in force whether the dialog is then confirmed or cancelled.
  bool SetIncomingPort(int64_t port);
  int32_t IncomingPort() const { return incomingPort_; }

  // What the dialog shows when opened: rule item 0 ("Разрешить все IMEI кроме перечисленных") for
  // AllowAllIMEI, item 1 otherwise, and the list one entry per line.
  struct DialogContents {
    int ruleItem = 1;
    std::vector<std::string> lines;
  };
  DialogContents ShowSetting() const;
  // OK: the rule and the non-blank lines, trimmed, into GeneralSettings and sections General and
  // ExceptionList of `ini`. Write errors propagate and leave the rule in force as it was.
  void btnOKClick(int ruleItem, const std::vector<std::string>& lines, IniFile& ini);

 private:
  TGeneralSettings& general_;
  int32_t incomingPort_ = kDefaultIncomingPort;
};

}  // namespace orv
