#pragma once
// TGeneralSettings: the firewall rule for incoming connections by device IMEI, read from sections
// "General" and "ExceptionList" of the settings file. One instance lives while the main window does;
// the rule may be consulted from any thread.
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "settings/ini_file.h"

namespace orv {

inline constexpr std::string_view kGeneralSection = "General";
inline constexpr std::string_view kAllowAllIMEIKey = "AllowAllIMEI";
inline constexpr std::string_view kExceptionListSection = "ExceptionList";

class TGeneralSettings {
 public:
  // Create: the rule false and the list empty; then, only if the settings file exists,
  // AllowAllIMEI from the file (default true) and every value of section ExceptionList in file order.
  TGeneralSettings();  // the user's settings file, asked for without creating folders
  explicit TGeneralSettings(const std::filesystem::path& settingsFile);
  // Destroy: frees the list and the lock.
  ~TGeneralSettings() = default;
  TGeneralSettings(const TGeneralSettings&) = delete;
  TGeneralSettings& operator=(const TGeneralSettings&) = delete;

  // True = allow every IMEI except those listed; false = refuse every IMEI except those listed.
  bool AllowAllIMEI = false;
  // The listed IMEIs in the order read or entered; duplicates stay.
  std::vector<std::string> ExceptionList;
  // Guards AllowAllIMEI and ExceptionList.
  mutable std::mutex ExceptionListAccess;

  // The rule applied to `IMEI` (blanks around it ignored; entries compared whole, letter case ignored).
  bool isIMEIAllowed(std::string_view IMEI) const;

  // Both fields read together under the lock, for filling the settings dialog.
  struct FirewallRule {
    bool AllowAllIMEI = false;
    std::vector<std::string> ExceptionList;
  };
  FirewallRule Snapshot() const;

  // The settings dialog's OK, all under the lock: writes AllowAllIMEI, then replaces section
  // ExceptionList in one write with "sec<i>" for every line i that is not blank, the line trimmed;
  // only then the rule and the list take the new values. Write errors propagate (the lock is
  // released) and leave the rule and the list in force as they were; the file's list stays whole.
  void StoreFirewallRule(bool allowAllIMEI, const std::vector<std::string>& lines);  // the user's file
  void StoreFirewallRule(bool allowAllIMEI, const std::vector<std::string>& lines, IniFile& ini);

 private:
  void StoreLocked(bool allowAllIMEI, const std::vector<std::string>& lines, IniFile& ini);
};

}  // namespace orv
