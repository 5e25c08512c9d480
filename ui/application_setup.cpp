#include "ui/application_setup.h"

#include <QApplication>
#include <QLibraryInfo>

#include "tunnels/texts.h"
#include "ui/program_icon.h"

namespace orv {
namespace {

std::string TranslateTunnelText(const char* context, const char* source) {
  return QCoreApplication::translate(context, source).toStdString();
}

}  // namespace

QString SavedLanguage(const IniFile& settings) {
  const std::string saved = settings.ReadString(kWindowSection, kLanguageKey, "ru");
  return QString::fromStdString(saved).trimmed().toLower() == kEnglish ? kEnglish : kRussian;
}

std::vector<std::unique_ptr<QTranslator>> InstallLanguage(const QString& language) {
  std::vector<std::unique_ptr<QTranslator>> installed;
  const auto install = [&installed](const QString& name, const QString& folder) {
    auto translator = std::make_unique<QTranslator>();
    if (!translator->load(name, folder)) return;
    QCoreApplication::installTranslator(translator.get());
    installed.push_back(std::move(translator));
  };
  // The program's own texts are written in Russian; English comes from the translation built in.
  // Qt's own buttons (Yes, Cancel, ...) are English unless Qt's Russian translation is there.
  if (language == kEnglish)
    install(QStringLiteral("orvalis_en"), QStringLiteral(":/i18n"));
  else
    install(QStringLiteral("qtbase_ru"), QLibraryInfo::path(QLibraryInfo::TranslationsPath));
  SetTextTranslator(&TranslateTunnelText);
  return installed;
}

void SetUpApplication(QApplication& application, const QString& language) {
  QApplication::setApplicationName(QStringLiteral("Orvalis Tunnel"));
  QApplication::setWindowIcon(ProgramIcon());
  // The installed desktop entry's name: desktops (Wayland's above all) match the window to it by this.
  QGuiApplication::setDesktopFileName(QStringLiteral("com.lindqvo.OrvalisTunnel"));
  // The monitor or the settings dialog may stay open: the program ends with the main window.
  QApplication::setQuitOnLastWindowClosed(false);
  for (auto& translator : InstallLanguage(language)) translator.release()->setParent(&application);
}

}  // namespace orv
