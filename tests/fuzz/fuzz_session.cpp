// The IRC session's byte stream: one input is what a server sends on one connection, taken
// byte by byte on the path SocketRead takes, with the main window as the system has it. The
// watch cycle's tick comes as soon as it is armed, before the next byte.

#include "app/uCorvane.h"
#include "app/uMain.h"
#include "fuzz_check.h"
#include "net/socket.h"
#include "platform/report.h"

#include <QApplication>
#include <QTimer>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace corvane;

namespace {

// What the session shows while it reads, and what the comparison and the tick show.
bool KnownStatus(const AnsiString& text) {
    return text == "Pong" || text == "Comparing..." || text == "Looking for splits..." ||
           text.empty();
}

bool StrangeStatus = false;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int qtArgc = 1;
    static char* qtArgv[] = {(*argv)[0], nullptr};
    (void)argc;
    new QApplication(qtArgc, qtArgv);
    SocketStartup();
    // Nothing may reach a box: a report is a finding.
    SetExceptionReporter([](const AnsiString& message) {
        std::fprintf(stderr, "reported: %s\n", message.c_str());
        std::abort();
    });
    Main = new TMain();
    Main->StatusBar1->OnChange = [](const AnsiString& text) {
        if (!KnownStatus(text))
            StrangeStatus = true;
    };
    // libFuzzer ends with exit(): the window and the application go first, as at the end of
    // the program, so that the leak check at exit sees Qt's and fontconfig's memory returned.
    std::atexit([] {
        delete Main;
        delete QCoreApplication::instance();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    StrangeStatus = false;

    std::size_t lineFeeds = 0;
    std::size_t listings = 0;
    {
        // Never connected: what it sends fails quietly.
        TCorvane session(6667, "irc.test", "pelmor", "host.test", "Real Name", "nick");
        session.OnLinks = [&](TStringList& Links) {
            ++listings;
            FUZZ_CHECK(Links.size() <= lineFeeds);
            Main->LinksReceived(Links);
        };
        session.OnLinksRefused = [] { Main->LinksRefused(); };
        Watcher = &session;
        for (std::size_t i = 0; i < size; ++i) {
            const char byte = static_cast<char>(data[i]);
            session.TakeByte(byte);
            FUZZ_CHECK(session.PendingLineSize() <= TCorvane::kMaxLine);
            // Only a whole line can arm the timer or show a text.
            if (byte == '\n') {
                ++lineFeeds;
                if (Main->Timer1->isActive())
                    Main->Timer1Timer();
                FUZZ_CHECK(!StrangeStatus);
            }
        }
        FUZZ_CHECK(session.Links().size() <= lineFeeds);
        Watcher = nullptr;
    }
    FUZZ_CHECK(listings <= lineFeeds);

    // The list holds only what the system writes: answers to PINGs and splits.
    const int count = Main->ListBox1->Count();
    FUZZ_CHECK(std::size_t(count) <= lineFeeds * (1 + listings));
    for (int i = 0; i < count; ++i) {
        const AnsiString line = Main->ListBox1->Line(i);
        FUZZ_CHECK(line.starts_with("PONG :") || line.starts_with("Split found : "));
    }
    // The next input is a fresh connection of a fresh program run: no list, no baseline. Freed
    // here rather than there, so that libFuzzer's leak check sees what the input allocated
    // come back; and timers and repaints, with no loop to go to, are dropped.
    Main->ListBox1->clear();
    Main->FormCreate();
    Main->StatusBar1->SetSimpleText("");
    QCoreApplication::sendPostedEvents();
    return 0;
}
