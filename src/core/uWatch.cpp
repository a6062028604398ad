#include "uWatch.h"

#include "ident/uIdentd.h"
#include "net/socket.h"
#include "platform/report.h"
#include "settings/settings_store.h"
#include "uCorvane.h"

#include <QTimer>

namespace corvane {

TCorvane* Watcher = nullptr;

TWatch::TWatch() : Clock([] { return std::chrono::steady_clock::now(); }) {
    Timer1 = new QTimer();
    Timer1->setInterval(2000);
    QObject::connect(Timer1, &QTimer::timeout, Timer1, [this] { Guarded([&] { Timer1Timer(); }); });

    ReconnectTimer = new QTimer();
    ReconnectTimer->setSingleShot(true);
    QObject::connect(ReconnectTimer, &QTimer::timeout, ReconnectTimer,
                     [this] { Guarded([&] { ReconnectTimerTimer(); }); });

    Identd1 = new TIdentd(nullptr);
    Identd1->SetPort(113);
    Identd1->System = "UNIX";
    Identd1->OnRequest = [this](const AnsiString& PortPair, const AnsiString& IP,
                                const AnsiString& Reply) { Identd1Request(PortPair, IP, Reply); };
    Identd1->SetEnabled(false);
}

TWatch::~TWatch() {
    // Ending the watch this way sends nothing: the session only closes its socket.
    SetSession(nullptr);
    FParked.reset();
    delete Identd1;
    delete ReconnectTimer;
    delete Timer1;
}

void TWatch::Line(TLineKind Kind, const AnsiString& Text, bool SelectLast,
                  const AnsiString& Server) {
    FQueue.Push(TWatchLine{Kind, Text, Server, SelectLast});
}

void TWatch::Lines(std::vector<TWatchLine>&& Found) {
    FQueue.Push(std::move(Found));
}

void TWatch::Status(const AnsiString& Text, bool Urgent) {
    if (OnStatus)
        OnStatus(Text, Urgent);
}

TStringList TWatch::IdentFailureLines(int Code, std::uint16_t Port) {
    if (Code == ws::WSAEACCES)
        return {"Identd needs permission for port " + IntToStr(Port) + ": see README",
                "Identd servive not started"};
    return {"Identd port already in use,", "Identd servive not started"};
}

void TWatch::Start() {
    Identd1->UserID = UserName;
    try {
        Identd1->SetEnabled(true);
    } catch (const ESocketError& e) {
        const TStringList lines = IdentFailureLines(e.Code(), Identd1->Port());
        for (std::size_t i = 0; i < lines.size(); ++i)
            Line(TLineKind::Error, lines[i], i + 1 == lines.size());
    }
    FActive = true;
    FEverOpened = false;
    FLostReported = false;
    FBackoff = kFirstBackoff;
    FLastServerText.clear();
    try {
        Attempt();
    } catch (...) {
        FActive = false;
        throw;
    }
}

void TWatch::Attempt() {
    FParked.reset();
    Adopt(new TCorvane(Port, Server, UserName, LocalName(), RealName, NickName));
    FSession->NickLen = FNickLen;
    FSession->Asynchronous = true;
    try {
        FSession->Connect();
    } catch (...) {
        SetSession(nullptr);
        throw;
    }
}

void TWatch::Adopt(TCorvane* Session) {
    SetSession(Session);
    Listen(*Session);
}

void TWatch::Listen(TCorvane& Session) {
    Session.OnLinks = [this](TStringList& Links) { LinksReceived(Links); };
    Session.OnLinksRefused = [this] { LinksRefused(); };
    Session.OnPong = [this](const AnsiString& Text) { Line(TLineKind::Pong, Text, true); };
    Session.OnStatus = [this](const AnsiString& Text) { Status(Text, true); };
    Session.OnOpen = [this] { Opened(); };
    Session.OnConnectFailed = [this](const Exception& E) { ConnectFailed(E.Message()); };
    Session.OnClosed = [this] { Lost(); };
    Session.OnWelcome = [this](const AnsiString& Name) {
        FDetector.Welcome(Name);
        if (FLostReported) {
            FLostReported = false;
            Line(TLineKind::Link, "Reconnected to " + Server, true);
        }
    };
    Session.OnNickInUse = [this](const AnsiString& Old, const AnsiString& New) {
        Line(TLineKind::Link, "Nickname in use: " + Old + ", trying " + New, true);
    };
    Session.OnNickRefused = [this](const AnsiString& Nick, const AnsiString& Text) {
        NickRefused(Nick, Text);
    };
    Session.OnServerText = [this](const AnsiString& Text) {
        // A server that refuses each attempt the same way says so once.
        if (Text == FLastServerText)
            return;
        FLastServerText = Text;
        Line(TLineKind::Server, "Server: " + Text, true);
    };
    Session.OnNotice = [this](const AnsiString& Text) { FDetector.Notice(Text); };
    Session.OnServerCount = [this](int Servers) {
        Lines(FDetector.ServerCount(Servers, Clock()));
        if (FAwaitingLusers) {
            // The count is in; the listing to check it against comes soon after, and it is
            // still a whole pace after the last LINKS.
            FAwaitingLusers = false;
            Tick(TDetector::MinInterval);
        }
    };
    Session.OnLinksTooLong = [this](std::size_t Names) {
        Line(TLineKind::Network,
             "Listing too long: " + IntToStr(std::int64_t(Names)) + " servers, ignored", true);
        Tick();
    };
}

void TWatch::Opened() {
    FEverOpened = true;
    if (FSession)
        FSession->RequestLinks();
    Status("Retrieving links list...");
}

void TWatch::SetSession(TCorvane* Session) {
    if (Watcher == FSession)
        Watcher = Session;
    delete FSession;
    FSession = Session;
    if (Session)
        Watcher = Session;
}

void TWatch::Park() {
    if (!FSession)
        return;
    // The next attempt's nicks are cut to what this server announced.
    FNickLen = FSession->NickLen;
    FParked.reset(FSession);
    if (Watcher == FSession)
        Watcher = nullptr;
    FSession = nullptr;
    TCorvane* parked = FParked.get();
    QMetaObject::invokeMethod(
        Timer1,
        [this, parked] {
            if (FParked.get() == parked)
                FParked.reset();
        },
        Qt::QueuedConnection);
}

void TWatch::Fail(const AnsiString& Message, TStopReason Reason) {
    FActive = false;
    QMetaObject::invokeMethod(
        Timer1,
        [this, Message, Reason] {
            Guarded([&] {
                if (OnFailed)
                    OnFailed(Message, Reason);
            });
        },
        Qt::QueuedConnection);
}

void TWatch::ConnectFailed(const AnsiString& Message) {
    Park();
    if (!FEverOpened) {
        // As a failed Start: the box tells why, the ident server keeps listening.
        Fail(Message, TStopReason::ConnectFailed);
        return;
    }
    ScheduleReconnect(OneLine(Message));
}

void TWatch::Lost() {
    Park();
    Timer1->stop();
    FAwaitingLusers = false;
    if (!FActive)
        return;
    if (!FLostReported) {
        FLostReported = true;
        Line(TLineKind::Link, "Connection lost to " + Server, true);
    }
    ScheduleReconnect("Connection Closed");
}

void TWatch::ScheduleReconnect(const AnsiString& Why) {
    const std::chrono::seconds wait = FBackoff;
    FBackoff = std::min(FBackoff * 2, kLastBackoff);
    ReconnectTimer->start(std::chrono::milliseconds(wait));
    Status(Why + " - reconnecting in " + TDetector::DurationText(wait));
}

void TWatch::ReconnectTimerTimer() {
    ReconnectTimer->stop();
    if (!FActive || FSession)
        return;
    try {
        Attempt();
    } catch (const Exception& e) {
        ScheduleReconnect(OneLine(e.Message()));
    }
}

void TWatch::NickRefused(const AnsiString& Nick, const AnsiString& Text) {
    Identd1->SetEnabled(false);
    Timer1->stop();
    ReconnectTimer->stop();
    Park();
    Fail("Nickname refused: " + Nick + "\rServer: " + Text, TStopReason::NickRefused);
}

void TWatch::Stop() {
    Identd1->SetEnabled(false);
    Timer1->stop();
    ReconnectTimer->stop();
    FActive = false;
    FAwaitingLusers = false;
    SetSession(nullptr);
    FParked.reset();
}

bool TWatch::Running() const {
    return FActive;
}

void TWatch::Timer1Timer() {
    Timer1->stop();
    Status("Looking for splits...");
    if (!FSession)
        return;
    if (FDetector.NextAsk(Clock()) == TAsk::Lusers) {
        FAwaitingLusers = true;
        FSession->RequestLusers();
    } else {
        FSession->RequestLinks();
    }
}

void TWatch::Tick(std::optional<std::chrono::milliseconds> Wait) {
    Status("");
    Timer1->setInterval(int(Wait.value_or(FDetector.Interval()).count()));
    Timer1->start();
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
    Lines(FDetector.Listing(Links, Clock()));
    FBackoff = kFirstBackoff;
    FLastServerText.clear();
    Tick();
}

void TWatch::LinksRefused() {
    // No listing comes for this LINKS: wait as after a comparison and ask again.
    FAwaitingLusers = false;
    if (FSession && FSession->LastRefusalWasPacing())
        FDetector.Refused(Clock());
    Tick();
}

} // namespace corvane
