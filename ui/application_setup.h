#pragma once
// What the window program sets on its QApplication before any window exists: its name and icon, the
// Russian texts of Qt's own buttons (Да, Отмена, …) to match the program's, and ending with the main
// window rather than with the last window closed.
class QApplication;

namespace orv {

void SetUpApplication(QApplication& application);

}  // namespace orv
