#pragma once
// The program's icon, for its windows.

#include <QIcon>

namespace corvane {

// The icon in 48 and 128 pixels, from the resources built into the program.
QIcon AppIcon();
// Decodes the icon's images on a thread of their own for the next AppIcon, which takes them
// then: start-up does other work meanwhile.
void PrepareAppIcon();

} // namespace corvane
