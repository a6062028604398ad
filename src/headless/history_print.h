#pragma once
// `corvane --history`: the splits kept, printed with no display and no watch.

#include "cmdline.h"

namespace corvane {

// Prints the history's splits newest first on standard output: a text table, or CSV or JSON
// by the line's options. 0 when printed (an empty history too), 1 when it cannot be read.
// Makes its own QCoreApplication.
int PrintHistory(const TCommandLine& Line, int argc, char** argv);

} // namespace corvane
