// The watch with no window, in a program of its own that links no GUI library, so that it
// stays light; `corvane --headless` runs it in place of itself.

#include "cmdline.h"
#include "headless.h"
#include "history_print.h"

#include <cstdio>

int main(int argc, char** argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    // Called by its own name it is headless whatever the options say.
    if (!arguments.contains(QStringLiteral("--headless")))
        arguments << QStringLiteral("--headless");
    const corvane::TCommandLine line = corvane::ParseCommandLine(arguments);
    if (!line.Error.isEmpty()) {
        std::fprintf(stderr, "corvane: %s\n", line.Error.toLocal8Bit().constData());
        return 2;
    }
    if (line.Help) {
        std::fputs(line.HelpText.toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (line.Version) {
        std::printf("%s\n", corvane::VersionText().toLocal8Bit().constData());
        return 0;
    }
    if (line.History)
        return corvane::PrintHistory(line, argc, argv);
    return corvane::RunHeadless(line, argc, argv);
}
