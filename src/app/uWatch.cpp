/*
 * Runs the same kind of watch without any widget: what happens is handed out through OnLine and
 * OnStatus. Start opens the session and requests a listing; a listing or a refusal starts Timer1,
 * whose tick requests the next one. Split reports come from comparing each listing with the one
 * kept in FPrevious.
 */
#include "uWatch.h"

#include "dialogs/settings_store.h"
#include "ident/uIdentd.h"
#include "net/socket.h"
#include "platform/report.h"
#include "uCorvane.h"

#include <QTimer>

namespace corvane {

TCorvane* Watcher = nullptr;

TWatch::TWatch() {
    Timer1 = new QTimer();
    Timer1->setInterval(2000);
    // With Timer1 as the context object the connection ends when the timer is deleted, which the
    // destructor does while this is still valid.
    QObject::connect(Timer1, &QTimer::timeout, Timer1, [this] { Guarded([&] { Timer1Timer(); }); });

    Identd1 = new TIdentd(nullptr);
    Identd1->SetPort(113);
    Identd1->System = "UNIX";
    Identd1->OnRequest = [this](const AnsiString& PortPair, const AnsiString& IP,
                                const AnsiString& Reply) { Identd1Request(PortPair, IP, Reply); };
    Identd1->SetEnabled(false);
}

TWatch::~TWatch() {
    // Ending the watch this way sends nothing: the session only closes its socket.
    delete Watcher;
    Watcher = nullptr;
    delete Identd1;
    delete Timer1;
}

void TWatch::Line(TLineKind Kind, const AnsiString& Text, bool SelectLast,
                  const AnsiString& Server) {
    if (OnLine)
        OnLine(TWatchLine{Kind, Text, Server, SelectLast});
}

// Urgent is set for the session's own progress texts, since a blocking look-up or connect may
// follow at once; the watch's own texts leave it at its default.
void TWatch::Status(const AnsiString& Text, bool Urgent) {
    if (OnStatus)
        OnStatus(Text, Urgent);
}

TStringList TWatch::IdentFailureLines(int Code, std::uint16_t Port) {
    // A refused permission gets its own text, because on Unix-like systems ports below 1024, such
    // as 113, usually need extra rights. Other codes get the general text.
    if (Code == ws::WSAEACCES)
        return {"Identd needs permission for port " + IntToStr(Port) + ": see README",
                "Identd servive not started"};
    return {"Identd port already in use,", "Identd servive not started"};
}

// Call it only while Running() is false: Watcher is overwritten without deleting an earlier
// session.
void TWatch::Start() {
    Identd1->UserID = UserName;
    try {
        Identd1->SetEnabled(true);
    } catch (const ESocketError& e) {
        const TStringList lines = IdentFailureLines(e.Code(), Identd1->Port());
        // Only the final line asks to be selected: of two lines, i = 0 passes false and i = 1
        // passes true.
        for (std::size_t i = 0; i < lines.size(); ++i)
            Line(TLineKind::Error, lines[i], i + 1 == lines.size());
    }
    Watcher = new TCorvane(Port, Server, UserName, LocalName(), RealName, NickName);
    // The handlers go in before Connect, which already reports its progress through OnStatus.
    Listen(*Watcher);
    try {
        Watcher->Connect();
    } catch (...) {
        delete Watcher;
        Watcher = nullptr;
        throw;
    }
    Watcher->RequestLinks();
    Status("Retrieving links list...");
}

void TWatch::Listen(TCorvane& Session) {
    Session.OnLinks = [this](TStringList& Links) { LinksReceived(Links); };
    Session.OnLinksRefused = [this] { LinksRefused(); };
    Session.OnPong = [this](const AnsiString& Text) { Line(TLineKind::Pong, Text, true); };
    Session.OnStatus = [this](const AnsiString& Text) { Status(Text, true); };
}

void TWatch::Stop() {
    Identd1->SetEnabled(false);
    Timer1->stop();
    delete Watcher;
    Watcher = nullptr;
}

bool TWatch::Running() const {
    // The pointer is the state, so a failed connect, which resets it to null, counts as not
    // running.
    return Watcher != nullptr;
}

void TWatch::Timer1Timer() {
    // Makes the repeating timer fire once per wait, so no further request goes out on a tick while
    // a listing is still on its way.
    Timer1->stop();
    Status("Looking for splits...");
    if (Watcher)
        Watcher->RequestLinks();
}

void TWatch::Identd1Request(const AnsiString&, const AnsiString& IP, const AnsiString& Reply) {
    Line(TLineKind::Ident, "Identd request from " + IP, false);
    Line(TLineKind::Ident, "Replied " + Reply, true);
}

bool TWatch::ListContains(const TStringList& List, const AnsiString& Text) {
    for (const AnsiString& entry : List) {
        if (SameText(entry, Text))
            return true;
    }
    return false;
}

void TWatch::LinksReceived(TStringList& Links) {
    Status("Comparing...");
    if (FPrevious) {
        for (const AnsiString& entry : *FPrevious) {
            // The name goes along twice, inside the text and by itself as Server, so a receiver
            // need not parse the text.
            if (!ListContains(Links, entry))
                Line(TLineKind::Split, "Split found : " + entry, false, entry);
        }
    }
    // Replaced only after the comparison, and by a copy, since the session empties its own list at
    // the next request.
    FPrevious = Links;
    Status("");
    Timer1->start();
}

void TWatch::LinksRefused() {
    // No listing comes for this LINKS: wait as after a comparison and ask again.
    Status("");
    Timer1->start();
}

} // namespace corvane
