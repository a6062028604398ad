// Bench host: the project's ident server on the port given, until SIGTERM or SIGINT. Prints
// "listening PORT" once it listens, and at the end the number of accept notifications,
// answers and reported errors, and its peak RSS.
//
// ident_host PORT [USER]            the server alone, as the main window sets it up, with the
//                                   answers only counted
// ident_host --window PORT [USER]   the program's own start-up and main window (offscreen),
//                                   its list already holding as many lines as it keeps, and
//                                   the window's ident server: every answer takes the path
//                                   to the list a user watches (two lines, the last selected)

#include "ident/uIdentd.h"
#include "net/socket.h"
#include "platform/report.h"
#include "window/dialogs/uSettings.h"
#include "window/startup.h"
#include "window/uMain.h"

#include <QApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>

using namespace corvane;

namespace {

int gSignalPipe[2] = {-1, -1};

void OnSignal(int) {
    const char c = 0;
    [[maybe_unused]] const ssize_t n = ::write(gSignalPipe[1], &c, 1);
}

[[noreturn]] void Usage() {
    std::fprintf(stderr, "usage: ident_host [--window] PORT [USER]\n");
    std::exit(2);
}

} // namespace

int main(int argc, char** argv) {
    int arg = 1;
    const bool window = argc > 1 && std::strcmp(argv[1], "--window") == 0;
    if (window)
        ++arg;
    if (arg >= argc)
        Usage();
    const long port = std::strtol(argv[arg], nullptr, 10);
    if (port < 0 || port > 65535)
        Usage();
    const char* user = arg + 1 < argc ? argv[arg + 1] : "Pelmor";

    if (window)
        BeforeApplication();
    const std::unique_ptr<QCoreApplication> app =
        window ? std::make_unique<QApplication>(argc, argv)
               : std::make_unique<QCoreApplication>(argc, argv);
    std::unique_ptr<TIdentd> own;
    TIdentd* identd = nullptr;
    if (window) {
        if (const int code = Startup(); code != 0 || !Main)
            return code ? code : 1;
        identd = Main->Identd1;
    } else {
        if (!SocketStartup())
            return 0;
        own = std::make_unique<TIdentd>(nullptr);
        identd = own.get();
    }
    // Reports go to standard error, never to a box nobody sees; they are counted.
    SetMessageDisplay({});
    long errors = 0;
    SetExceptionReporter([&errors](const AnsiString& message) {
        ++errors;
        std::fprintf(stderr, "ident_host: reported: %s\n", message.c_str());
    });

    if (::pipe(gSignalPipe) != 0)
        return 1;
    // Quitting closes the window, which deletes itself: its list is counted first.
    int lines = -1;
    QSocketNotifier quit(gSignalPipe[0], QSocketNotifier::Read);
    QObject::connect(&quit, &QSocketNotifier::activated, app.get(), [&lines] {
        if (Main)
            lines = Main->ListBox1->Count();
        QCoreApplication::quit();
    });
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);

    long answers = 0;
    long accepts = 0;
    // Counted to tell queries the kernel dropped (never accepted) from ones the server lost.
    identd->Socket()->OnInfo = [&accepts](TObject*, TInfoType code) {
        if (code == itAccept)
            ++accepts;
    };
    identd->SetPort(static_cast<std::uint16_t>(port));
    identd->System = "UNIX";
    identd->UserID = user;
    // The window's handler (its two list lines) stays in the path; alone, the server has none.
    identd->OnRequest = [&answers, shown = identd->OnRequest](const AnsiString& PortPair,
                                                              const AnsiString& IP,
                                                              const AnsiString& Reply) {
        ++answers;
        if (shown)
            shown(PortPair, IP, Reply);
    };
    if (window) {
        // A window that has run for a while: the list is full, so each line also drops one.
        for (int i = 0; i < TListBox::kMaxLines; ++i)
            Main->ListBox1->Add("Identd request from 127.0.0.1");
        Main->show();
    }
    try {
        identd->SetEnabled(true);
    } catch (const ESocketError& e) {
        std::fprintf(stderr, "ident_host: %s\n", e.Message().c_str());
        return 1;
    }
    std::printf("listening %u\n", unsigned(identd->Port()));
    std::fflush(stdout);

    QCoreApplication::exec();

    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("accept notifications %ld, answers %ld, errors reported %ld, peak RSS %ld KiB",
                accepts, answers, errors, usage.ru_maxrss);
    if (window)
        std::printf(", list lines %d", lines);
    std::printf("\n");
    std::fflush(stdout);
    if (window) {
        delete Settings;
        Settings = nullptr;
    }
    return 0;
}
