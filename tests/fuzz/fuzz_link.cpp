// The IRC session's byte stream: one input is what a server sends on one connection, taken
// byte by byte on the path SocketRead takes, with the watch cycle as the system has it (no
// window). The cycle's tick comes as soon as it is armed, before the next byte.

#include "core/uCorvane.h"
#include "core/uWatch.h"
#include "fuzz_check.h"
#include "net/socket.h"
#include "platform/report.h"

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace corvane;

namespace {

// What the session shows while it reads, and what the comparison and the tick show.
bool KnownStatus(const AnsiString& text) {
    return text == "Pong" || text == "Comparing..." || text == "Looking for splits..." ||
           text.empty() || text.starts_with("No free nickname - reconnecting in ");
}

bool StrangeStatus = false;
TWatch* Watch = nullptr;
// What the watch told for the message list during one input.
std::vector<TWatchLine> Lines;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static int qtArgc = 1;
    static char* qtArgv[] = {(*argv)[0], nullptr};
    (void)argc;
    new QCoreApplication(qtArgc, qtArgv);
    SocketStartup();
    // Nothing may reach a box: a report is a finding.
    SetExceptionReporter([](const AnsiString& message) {
        std::fprintf(stderr, "reported: %s\n", message.c_str());
        std::abort();
    });
    // libFuzzer ends with exit(): the watch and the application go first, as at the end of
    // the program, so that the leak check at exit sees Qt's memory returned.
    std::atexit([] {
        delete Watch;
        delete QCoreApplication::instance();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    StrangeStatus = false;
    // A fresh program run: no baseline, no pace learnt, no split waiting to be over.
    delete Watch;
    Watch = new TWatch();
    Watch->OnStatus = [](const AnsiString& text, bool) {
        if (!KnownStatus(text))
            StrangeStatus = true;
    };
    Watch->OnLine = [](const TWatchLine& line) { Lines.push_back(line); };

    std::size_t lineFeeds = 0;
    std::size_t listings = 0;
    {
        // Never connected: what it sends fails quietly.
        auto* owned = new TCorvane(6667, "irc.test", "pelmor", "host.test", "Real Name", "nick");
        TCorvane& session = *owned;
        Watch->Adopt(owned);
        session.OnLinks = [&](TStringList& Links) {
            ++listings;
            FUZZ_CHECK(Links.size() <= lineFeeds);
            Watch->LinksReceived(Links);
        };
        for (std::size_t i = 0; i < size; ++i) {
            const char byte = static_cast<char>(data[i]);
            session.TakeByte(byte);
            FUZZ_CHECK(session.PendingLineSize() <= TCorvane::kMaxLine);
            // Only a whole line can arm the timer or show a text.
            if (byte == '\n') {
                ++lineFeeds;
                if (Watch->Timer1->isActive())
                    Watch->Timer1Timer();
                FUZZ_CHECK(!StrangeStatus);
            }
        }
        FUZZ_CHECK(session.Links().size() <= lineFeeds);
        Watch->Stop();
    }
    FUZZ_CHECK(listings <= lineFeeds);

    // The list holds only what the system writes: answers to PINGs, splits and their ends,
    // the server's words, other nicks, what the watch learnt of the network, and that the
    // port wants TLS (at most once, counted in the 4 below); a listing
    // adds at most one line per name it or the last one had, and a few notes.
    FUZZ_CHECK(Lines.size() <= (lineFeeds + 1) * (1 + 2 * listings) + 4 * listings);
    // Only the events a server can cause, each with the text its fields make.
    static constexpr TEvent kFromPeer[] = {
        TEvent::Pong,           TEvent::SplitFound,   TEvent::SplitOver,   TEvent::NetSplit,
        TEvent::NetSplitOver,   TEvent::ServerLinked, TEvent::ServerText,  TEvent::NickInUse,
        TEvent::NoFreeNick,     TEvent::LinksHidden,  TEvent::LinksLag,    TEvent::LinksRefused,
        TEvent::LusersRefused,  TEvent::ServersLost,  TEvent::ServersBack, TEvent::ListingTooLong,
        TEvent::ConnectionLost, TEvent::Reconnected,  TEvent::NoAnswer,    TEvent::TlsAnswered};
    for (const TWatchLine& line : Lines) {
        const bool known =
            std::find(std::begin(kFromPeer), std::end(kFromPeer), line.What) != std::end(kFromPeer);
        if (!known)
            std::fprintf(stderr, "unexpected event: %s\n", line.Text.c_str());
        FUZZ_CHECK(known);
        FUZZ_CHECK(line.Kind == TWatchLine::KindOf(line.What));
        FUZZ_CHECK(line.Text == TWatchLine::TextOf(line, line.Server));
    }
    // The next input is a fresh connection of a fresh program run: no list, no baseline. Freed
    // here rather than there, so that libFuzzer's leak check sees what the input allocated
    // come back; and timers, with no loop to go to, are dropped.
    std::vector<TWatchLine>().swap(Lines);
    Watch->Timer1->stop();
    QCoreApplication::sendPostedEvents();
    return 0;
}
