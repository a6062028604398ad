#include "headless/cmdline.h"
#include "platform/registry.h"
#include "startup.h"

#include <QApplication>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

bool Set(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

void Print(std::FILE* to, const QString& text) {
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), to);
    std::fflush(to);
}

// The headless watch is the program beside this one: it links no GUI library, and running it
// in place of this process keeps the PID, the descriptors and the arguments.
int ExecHeadless(char** argv) {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        std::fprintf(stderr, "corvane: cannot find the program's own file: %s\n",
                     std::strerror(errno));
        return 1;
    }
    std::string path(self, std::size_t(n));
    path.erase(path.rfind('/') + 1);
    path += "corvane-headless";
    ::execv(path.c_str(), argv);
    std::fprintf(stderr, "corvane: cannot run %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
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
    // The history is printed by the program with no GUI library: it needs no display.
    if (line.Headless || line.History)
        return ExecHeadless(argv);
    // Qt would abort with a long story; one line says what to do.
    if (!Set("DISPLAY") && !Set("WAYLAND_DISPLAY") && !Set("QT_QPA_PLATFORM")) {
        Print(stderr,
              QStringLiteral(
                  "no display: set DISPLAY or WAYLAND_DISPLAY, or run corvane --headless\n"));
        return 1;
    }
    std::optional<corvane::TListenAddress> metricsAt;
    if (line.MetricsText) {
        try {
            metricsAt = corvane::ParseListenAddress(*line.MetricsText);
        } catch (const corvane::EMetricsError& e) {
            Print(stderr, QStringLiteral("corvane: --metrics: %1.\n")
                              .arg(QString::fromStdString(e.Message())));
            return 2;
        }
    }
    if (line.SettingsFile)
        corvane::TRegistry::SetStoreFile(*line.SettingsFile);
    // First: the start-up report needs the application object for its box.
    corvane::BeforeApplication();
    QApplication app(argc, argv);
    return corvane::RunProgram(!line.NoHistory, metricsAt);
}
