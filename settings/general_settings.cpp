/*
 * Loads the IMEI firewall rule from the settings file and guards it with one mutex. isIMEIAllowed
 * reads the list as exceptions to AllowAllIMEI. Stores write the file first and change the
 * in-memory rule only after both writes return.
 */
#include "settings/general_settings.h"

#include <algorithm>
#include <system_error>

#include "base/text_compare.h"
#include "settings/config_file.h"

namespace orv {

TGeneralSettings::TGeneralSettings() : TGeneralSettings(SettingsFilePath(false)) {}

TGeneralSettings::TGeneralSettings(const std::filesystem::path& settingsFile) {
  std::error_code error;
  // A missing file, or an error while checking for it, leaves the defaults: the rule false and the
  // list empty.
  if (!std::filesystem::exists(settingsFile, error)) return;
  const auto ini = OpenIniFile(settingsFile);
  AllowAllIMEI = ini->ReadBool(kGeneralSection, kAllowAllIMEIKey, true);
  // Only the values are kept, in file order; the key names are dropped.
  for (auto& [key, value] : ini->ReadSectionValues(kExceptionListSection)) ExceptionList.push_back(std::move(value));
}

bool TGeneralSettings::isIMEIAllowed(std::string_view IMEI) const {
  const std::string_view wanted = TrimBlanks(IMEI);
  std::lock_guard lock(ExceptionListAccess);
  const bool listed = std::any_of(ExceptionList.begin(), ExceptionList.end(),
                                  [&](const std::string& entry) { return SameTextIgnoringCase(entry, wanted); });
  // With AllowAllIMEI true and the list {A}, A is refused and B allowed. With false, only A is
  // allowed.
  return AllowAllIMEI ? !listed : listed;
}

TGeneralSettings::FirewallRule TGeneralSettings::Snapshot() const {
  std::lock_guard lock(ExceptionListAccess);
  return {AllowAllIMEI, ExceptionList};
}

void TGeneralSettings::StoreFirewallRule(bool allowAllIMEI, const std::vector<std::string>& lines) {
  std::lock_guard lock(ExceptionListAccess);
  // The file is opened under the lock with create set, so a missing application-data folder throws
  // before anything changes.
  const auto ini = OpenSettingsFile(true);
  StoreLocked(allowAllIMEI, lines, *ini);
}

void TGeneralSettings::StoreFirewallRule(bool allowAllIMEI, const std::vector<std::string>& lines, IniFile& ini) {
  std::lock_guard lock(ExceptionListAccess);
  StoreLocked(allowAllIMEI, lines, ini);
}

void TGeneralSettings::StoreLocked(bool allowAllIMEI, const std::vector<std::string>& lines, IniFile& ini) {
  std::vector<std::string> entries;
  std::vector<std::pair<std::string, std::string>> keys;
  // Key numbers follow the line index, so blank lines leave gaps: the lines {a, "", b} give sec0=a
  // and sec2=b.
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view entry = TrimBlanks(lines[i]);
    if (entry.empty()) continue;
    entries.emplace_back(entry);
    keys.emplace_back("sec" + std::to_string(i), entry);
  }
  ini.WriteBool(kGeneralSection, kAllowAllIMEIKey, allowAllIMEI);
  ini.ReplaceSection(kExceptionListSection, keys);
  // Only a rule that reached the file is applied: after a failed write the old one still holds.
  AllowAllIMEI = allowAllIMEI;
  ExceptionList = std::move(entries);
}

}  // namespace orv
