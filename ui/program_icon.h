#pragma once
// The program's icon, drawn rather than shipped: the window, the taskbar and the tray use it.
#include <QIcon>

namespace orv {

QIcon ProgramIcon();

}  // namespace orv
