#pragma once
// What the window program sets on its QApplication before any window exists: its name and icon, the
// language of its texts (Russian unless the settings file chose English), Qt's own texts in the same
// language, and ending with the main window rather than with the last window closed.
#include <QString>
#include <QTranslator>
#include <memory>
#include <string_view>
#include <vector>

#include "settings/ini_file.h"

class QApplication;

namespace orv {

// The language is chosen in the window and takes effect at the next start.
inline constexpr std::string_view kWindowSection = "Window";
inline constexpr std::string_view kLanguageKey = "Language";
inline const QString kRussian = QStringLiteral("ru");
inline const QString kEnglish = QStringLiteral("en");

// The saved language: "en" or "ru" (anything else, or nothing, is Russian).
QString SavedLanguage(const IniFile& settings);

// Installs the translations of `language` (the program's and Qt's own) and the translator of the
// tunnels' texts; they stay installed while the returned objects live.
std::vector<std::unique_ptr<QTranslator>> InstallLanguage(const QString& language);

// Name, icon, quitting, and the saved language; the translators live as long as the application.
void SetUpApplication(QApplication& application, const QString& language);

}  // namespace orv
