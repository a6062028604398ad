#pragma once
// The program's icon, for its windows.

#include <QIcon>

namespace corvane {

// The icon in 48 and 128 pixels, from the resources built into the program.
QIcon AppIcon();

} // namespace corvane
