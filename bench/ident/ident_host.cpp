// Bench host: the project's ident server, set up as the main window sets it up, on the port
// given, until SIGTERM or SIGINT. Prints "listening PORT" once it listens, and at the end the
// number of accept notifications, answers and reported errors, and its peak RSS.
//
// ident_host PORT [USER]

#include "ident/uIdentd.h"
#include "net/socket.h"
#include "platform/report.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>
#include <unistd.h>

using namespace corvane;

namespace {

int gSignalPipe[2] = {-1, -1};

void OnSignal(int) {
    const char c = 0;
    [[maybe_unused]] const ssize_t n = ::write(gSignalPipe[1], &c, 1);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: ident_host PORT [USER]\n");
        return 2;
    }
    QCoreApplication app(argc, argv);
    if (!SocketStartup())
        return 0;

    long errors = 0;
    SetExceptionReporter([&errors](const AnsiString& message) {
        ++errors;
        std::fprintf(stderr, "ident_host: reported: %s\n", message.c_str());
    });

    if (::pipe(gSignalPipe) != 0)
        return 1;
    QSocketNotifier quit(gSignalPipe[0], QSocketNotifier::Read);
    QObject::connect(&quit, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);

    long answers = 0;
    long accepts = 0;
    TIdentd identd(nullptr);
    // Counted to tell queries the kernel dropped (never accepted) from ones the server lost.
    identd.Socket()->OnInfo = [&accepts](TObject*, TInfoType code) {
        if (code == itAccept)
            ++accepts;
    };
    identd.SetPort(static_cast<std::uint16_t>(std::atoi(argv[1])));
    identd.System = "UNIX";
    identd.UserID = argc > 2 ? argv[2] : "Pelmor";
    // The main window logs every answer; here it is only counted.
    identd.OnRequest = [&answers](const AnsiString&, const AnsiString&, const AnsiString&) {
        ++answers;
    };
    try {
        identd.SetEnabled(true);
    } catch (const ESocketError& e) {
        std::fprintf(stderr, "ident_host: %s\n", e.Message().c_str());
        return 1;
    }
    std::printf("listening %u\n", unsigned(identd.Port()));
    std::fflush(stdout);

    app.exec();

    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("accept notifications %ld, answers %ld, errors reported %ld, peak RSS %ld KiB\n",
                accepts, answers, errors, usage.ru_maxrss);
    std::fflush(stdout);
    return 0;
}
