/*
 * Decides from the command line how the program runs and turns the outcome into the exit code. The
 * order of the tests matters: a parse error ends with 2 before help or version can print and end
 * with 0, then a headless run takes over, and only what is left needs a display.
 */
#include "cmdline.h"
#include "headless.h"
#include "startup.h"

#include <QApplication>
#include <cstdio>
#include <cstdlib>

namespace {

// A variable that is set but empty counts as unset, so an empty DISPLAY does not pass the display
// test.
bool Set(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

void Print(std::FILE* to, const QString& text) {
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), to);
    std::fflush(to);
}

} // namespace

int main(int argc, char** argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const corvane::TCommandLine line = corvane::ParseCommandLine(arguments);
    if (!line.Error.isEmpty()) {
        Print(stderr, QStringLiteral("corvane: %1\n").arg(line.Error));
        return 2;
    }
    if (line.Help) {
        Print(stdout, line.HelpText);
        return 0;
    }
    if (line.Version) {
        Print(stdout, corvane::VersionText() + QLatin1Char('\n'));
        return 0;
    }
    // Comes before the display test and before QApplication is built, so neither can stop a
    // headless run.
    if (line.Headless)
        return corvane::RunHeadless(line, argc, argv);
    // Qt would abort with a long story; one line says what to do.
    if (!Set("DISPLAY") && !Set("WAYLAND_DISPLAY") && !Set("QT_QPA_PLATFORM")) {
        Print(stderr,
              QStringLiteral(
                  "no display: set DISPLAY or WAYLAND_DISPLAY, or run corvane --headless\n"));
        return 1;
    }
    // First: the start-up report needs the application object for its box.
    QApplication app(argc, argv);
    return corvane::RunProgram();
}
