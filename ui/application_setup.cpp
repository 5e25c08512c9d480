#include "ui/application_setup.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include "ui/program_icon.h"

namespace orv {

void SetUpApplication(QApplication& application) {
  QApplication::setApplicationName(QStringLiteral("Orvalis Tunnel"));
  QApplication::setWindowIcon(ProgramIcon());
  // The monitor or the settings dialog may stay open: the program ends with the main window.
  QApplication::setQuitOnLastWindowClosed(false);
  // The program speaks Russian whatever the system's language; without Qt's translations the
  // standard buttons keep their English texts.
  auto* translator = new QTranslator(&application);
  if (translator->load(QStringLiteral("qtbase_ru"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    QApplication::installTranslator(translator);
  else
    delete translator;
}

}  // namespace orv
