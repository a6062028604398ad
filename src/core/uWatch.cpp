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
    // A coarse timer may fire a little early: the LINKS due at the tick would wait a tick more.
    Timer1->setTimerType(Qt::PreciseTimer);
    QObject::connect(Timer1, &QTimer::timeout, Timer1, [this] { Guarded([&] { Timer1Timer(); }); });

    ReconnectTimer = new QTimer();
    ReconnectTimer->setSingleShot(true);
    QObject::connect(ReconnectTimer, &QTimer::timeout, ReconnectTimer,
                     [this] { Guarded([&] { ReconnectTimerTimer(); }); });

    ConnectTimer = new QTimer();
    ConnectTimer->setSingleShot(true);
    ConnectTimer->setInterval(std::chrono::milliseconds(kConnectTimeout));
    QObject::connect(ConnectTimer, &QTimer::timeout, ConnectTimer,
                     [this] { Guarded([&] { ConnectTimerTimer(); }); });

    SilenceTimer = new QTimer();
    SilenceTimer->setInterval(1000);
    QObject::connect(SilenceTimer, &QTimer::timeout, SilenceTimer,
                     [this] { Guarded([&] { SilenceTimerTimer(); }); });

    LusersTimer = new QTimer();
    LusersTimer->setSingleShot(true);
    QObject::connect(LusersTimer, &QTimer::timeout, LusersTimer,
                     [this] { Guarded([&] { LusersTimerTimer(); }); });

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
    delete LusersTimer;
    delete SilenceTimer;
    delete ConnectTimer;
    delete ReconnectTimer;
    delete Timer1;
}

void TWatch::Line(TWatchLine Event, bool SelectLast) {
    Event.SelectLast = SelectLast;
    Event.NetworkName = NetworkName();
    FQueue.Push(std::move(Event));
}

AnsiString TWatch::NetworkName() const {
    if (FSession && !FSession->NetworkName().empty())
        return FSession->NetworkName();
    if (!FRunNetwork.empty())
        return FRunNetwork;
    return FRunServer + ":" + IntToStr(FRunPort);
}

void TWatch::Lines(std::vector<TWatchLine>&& Found) {
    TLineWork work;
    for (TWatchLine& line : Found)
        work.Add(std::move(line));
    Lines(std::move(work));
}

void TWatch::Lines(TLineWork&& Found) {
    if (Found.Parts().empty())
        return;
    // Each event carries the network it is of, as known when it was found.
    const AnsiString network = NetworkName();
    for (TLineWork::TPart& part : Found.Parts()) {
        if (TWatchLine* line = std::get_if<TWatchLine>(&part)) {
            line->NetworkName = network;
        } else {
            part = [maker = std::move(std::get<TLineMaker>(part)),
                    network]() -> std::optional<TWatchLine> {
                std::optional<TWatchLine> line = maker();
                if (line)
                    line->NetworkName = network;
                return line;
            };
        }
    }
    // The lines between these two marks are the answer's.
    if (OnAnswer || OnAnswerLine) {
        TLineWork answer;
        answer.Add([this]() -> std::optional<TWatchLine> {
            FAnswering = true;
            FAnswerLines = 0;
            return std::nullopt;
        });
        for (TLineWork::TPart& part : Found.Parts())
            answer.Parts().push_back(std::move(part));
        answer.Add([this]() -> std::optional<TWatchLine> {
            FAnswering = false;
            if (FAnswerLines > 0 && OnAnswer)
                OnAnswer();
            return std::nullopt;
        });
        Found = std::move(answer);
    }
    FQueue.Push(std::move(Found));
}

void TWatch::Status(const AnsiString& Text, bool Urgent) {
    if (OnStatus)
        OnStatus(Text, Urgent);
}

TStringList TWatch::IdentFailureLines(int Code, std::uint16_t Port) {
    if (Code == ws::WSAEACCES)
        return {TWatchLine::IdentNoPermission(Port).Text, TWatchLine::IdentNotStarted().Text};
    return {TWatchLine::IdentPortInUse().Text, TWatchLine::IdentNotStarted().Text};
}

void TWatch::Start() {
    Identd1->UserID = UserName;
    try {
        Identd1->SetEnabled(true);
    } catch (const ESocketError& e) {
        Line(e.Code() == ws::WSAEACCES ? TWatchLine::IdentNoPermission(Identd1->Port())
                                       : TWatchLine::IdentPortInUse(),
             false);
        Line(TWatchLine::IdentNotStarted(), true);
    }
    FActive = true;
    FEverOpened = false;
    FLostReported = false;
    FBackoff = kFirstBackoff;
    FLastServerText.clear();
    FRunServer = Server;
    FRunPort = Port;
    FRunNick = NickName;
    FRunNetwork.clear();
    FChecked.reset();
    FTlsAnswerTold = false;
    FNoNickSaid = false;
    try {
        Attempt();
    } catch (...) {
        FActive = false;
        StateChanged();
        throw;
    }
    StateChanged();
}

void TWatch::StateChanged() {
    if (OnStateChange)
        OnStateChange();
}

TWatchState TWatch::State() const {
    TWatchState s;
    s.Active = FActive;
    s.Server = FRunServer;
    s.Port = FRunPort;
    s.Network = NetworkName();
    s.Nick = FSession ? FSession->NickName() : FRunNick;
    if (FChecked && FDetector.Previous())
        s.Servers = FDetector.Previous()->size();
    s.Checked = FChecked;
    if (FActive && ReconnectTimer->isActive())
        s.ReconnectIn = std::chrono::milliseconds(std::max(0, ReconnectTimer->remainingTime()));
    return s;
}

void TWatch::Attempt() {
    FParked.reset();
    Adopt(new TCorvane(Port, Server, UserName, LocalName(), RealName, NickName));
    FSession->NickLen = FNickLen;
    FSession->Asynchronous = true;
    if (Tls) {
        TClientSocket& socket = *FSession->Socket();
        socket.UseTls = true;
        AnsiString stored;
        try {
            stored = TrustedCertificate(Server + ":" + IntToStr(Port));
        } catch (const Exception&) {
            // A store that cannot be read trusts nothing more than the check does.
        }
        for (const AnsiString& fp : {stored, TrustOnce}) {
            if (const std::string hex = ws::NormalFingerprint(fp); !hex.empty())
                socket.TrustedFingerprints.push_back(hex);
        }
    }
    try {
        FSession->Connect();
    } catch (...) {
        SetSession(nullptr);
        throw;
    }
    // The kernel would wait minutes for a host that drops the SYNs.
    ConnectTimer->start();
}

void TWatch::ConnectTimerTimer() {
    ConnectTimer->stop();
    if (!FSession || FSession->Socket()->Connected())
        return;
    ws::WSASetLastError(ws::WSAETIMEDOUT);
    ConnectFailed(SocketError("Could not Connect").Message());
}

void TWatch::Adopt(TCorvane* Session) {
    SetSession(Session);
    Listen(*Session);
}

void TWatch::Listen(TCorvane& Session) {
    Session.OnLinks = [this](TStringList& Links) { LinksReceived(Links); };
    Session.OnLinksRefused = [this] { LinksRefused(); };
    Session.OnPong = [this](const AnsiString& Text) { Line(TWatchLine::Pong(Text), true); };
    Session.OnStatus = [this](const AnsiString& Text) { Status(Text, true); };
    Session.OnOpen = [this] { Opened(); };
    Session.OnConnectFailed = [this](const Exception& E) {
        if (const auto* cert = dynamic_cast<const ECertificateError*>(&E))
            return CertificateFailed(*cert);
        ConnectFailed(E.Message());
    };
    Session.OnTlsAnswer = [this] {
        if (FTlsAnswerTold)
            return;
        FTlsAnswerTold = true;
        Line(TWatchLine::TlsAnswered(), true);
    };
    Session.OnClosed = [this] { Lost(); };
    Session.OnWelcome = [this, &Session](const AnsiString& Name) {
        FRunNick = Session.NickName();
        StateChanged();
        FDetector.Welcome(Name, Clock());
        if (FLostReported) {
            FLostReported = false;
            Line(TWatchLine::Reconnected(Server), true);
            if (OnConnection)
                OnConnection(false);
            // The network may still be linking back to a server that restarted.
            FDetector.Reconnected(Clock());
        }
    };
    Session.OnUnreadableCount = [this](const AnsiString& Text) {
        if (FAwaitingLusers)
            GiveUpLusers(Text);
    };
    Session.OnRefused = [this](int Number, const AnsiString& Command, const AnsiString& Text) {
        Refused(Number, Command, Text);
    };
    Session.OnNoFreeNick = [this] { NoFreeNick(); };
    Session.OnNickInUse = [this](const AnsiString& Old, const AnsiString& New) {
        Line(TWatchLine::NickInUse(Old, New), true);
    };
    Session.OnNickRefused = [this](const AnsiString& Nick, const AnsiString& Text) {
        NickRefused(Nick, Text);
    };
    Session.OnServerText = [this](const AnsiString& Text) {
        // A server that refuses each attempt the same way says so once.
        if (Text == FLastServerText)
            return;
        FLastServerText = Text;
        Line(TWatchLine::ServerText(Text), true);
    };
    Session.OnNotice = [this](const AnsiString& Text) { Lines(FDetector.Notice(Text)); };
    Session.OnServerCount = [this](int Servers) {
        Lines(FDetector.ServerCount(Servers, Clock()));
        if (FAwaitingLusers) {
            EndLusersWait();
            Tick();
        }
    };
    Session.OnLinksTooLong = [this](std::size_t Names) {
        Line(TWatchLine::ListingTooLong(Names), true);
        Tick();
    };
}

void TWatch::Opened() {
    ConnectTimer->stop();
    FEverOpened = true;
    FLinesSeen = 0;
    FHeardAt = Clock();
    FPingAt.reset();
    SilenceTimer->start();
    if (FSession) {
        FSession->RequestLinks();
        FDetector.Sent(TAsk::Links, Clock());
    }
    Status("Retrieving links list...");
}

void TWatch::SilenceTimerTimer() {
    if (!FSession) {
        SilenceTimer->stop();
        return;
    }
    const TClockTime now = Clock();
    if (FSession->LinesIn() != FLinesSeen || Timer1->isActive() || ReconnectTimer->isActive()) {
        // Something came, or nothing is awaited: the silence starts afresh.
        FLinesSeen = FSession->LinesIn();
        FHeardAt = now;
        FPingAt.reset();
        return;
    }
    if (!FPingAt) {
        if (now - FHeardAt >= kSilenceBeforePing) {
            FPingAt = now;
            FSession->SendPing("corvane-" + IntToStr(std::int64_t(++FPingCount)));
        }
        return;
    }
    if (now - *FPingAt < kSilenceAfterPing)
        return;
    Line(TWatchLine::NoAnswer(Server,
                              std::chrono::duration_cast<std::chrono::seconds>(now - FHeardAt)),
         true);
    Lost("No answer");
}

void TWatch::GiveUpLusers(const AnsiString& Text) {
    EndLusersWait();
    Lines(FDetector.LusersGivenUp(Text));
    Tick();
}

void TWatch::LusersTimerTimer() {
    LusersTimer->stop();
    if (FAwaitingLusers)
        GiveUpLusers("no reply in " +
                     TDetector::DurationText(
                         std::chrono::duration_cast<std::chrono::seconds>(FDetector.LusersWait())));
}

void TWatch::Refused(int Number, const AnsiString& Command, const AnsiString& Text) {
    // Which request it refuses: the one 421 names, or else the one in flight.
    std::optional<TAsk> ask = FDetector.Awaited();
    if (Number == 421) {
        if (SameText(Command, "LINKS"))
            ask = TAsk::Links;
        else if (SameText(Command, "LUSERS"))
            ask = TAsk::Lusers;
        else
            return;
    }
    if (ask == TAsk::Lusers) {
        if (FAwaitingLusers)
            GiveUpLusers(Text);
    } else if (ask == TAsk::Links) {
        Lines(FDetector.LinksRefused(Text, Clock()));
        EndLusersWait();
        Tick();
    }
}

void TWatch::NoFreeNick() {
    if (!FNoNickSaid) {
        FNoNickSaid = true;
        Line(TWatchLine::NoFreeNick(Server), true);
    }
    Park();
    StopCycle();
    ScheduleReconnect("No free nickname");
}

void TWatch::StopCycle() {
    Timer1->stop();
    ConnectTimer->stop();
    SilenceTimer->stop();
    EndLusersWait();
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
    // And its network keeps its name until the next server gives one.
    if (!FSession->NetworkName().empty())
        FRunNetwork = FSession->NetworkName();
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
    StateChanged();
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
    ConnectTimer->stop();
    Park();
    if (!FEverOpened) {
        // As a failed Start: the box tells why, the ident server keeps listening.
        Fail(Message, TStopReason::ConnectFailed);
        return;
    }
    ScheduleReconnect(OneLine(Message));
}

void TWatch::CertificateFailed(const ECertificateError& E) {
    Park();
    Timer1->stop();
    ReconnectTimer->stop();
    AnsiString stored;
    try {
        stored = TrustedCertificate(E.Key);
    } catch (const Exception&) {
    }
    const std::string storedHex = ws::NormalFingerprint(stored);
    FCertificate = {E.Key, E.Fingerprint};
    // Never reconnected: only the user can say whether this certificate is the server's.
    Fail(ECertificateError::Text(E.Key, E.Fingerprint, E.Reasons,
                                 !storedHex.empty() && storedHex != E.Fingerprint),
         TStopReason::Certificate);
}

void TWatch::Lost(const AnsiString& Why) {
    Park();
    StopCycle();
    if (!FActive)
        return;
    if (!FLostReported) {
        FLostReported = true;
        Line(TWatchLine::ConnectionLost(Server), true);
        if (OnConnection)
            OnConnection(true);
    }
    ScheduleReconnect(Why);
}

void TWatch::ScheduleReconnect(const AnsiString& Why) {
    // Watchers that lost the server together come back apart.
    const std::chrono::milliseconds wait = FDetector.Jitter(FBackoff);
    FBackoff = std::min(FBackoff * 2, kLastBackoff);
    ReconnectTimer->start(wait);
    Status(Why + " - reconnecting in " +
           TDetector::DurationText(std::chrono::duration_cast<std::chrono::seconds>(wait)));
    StateChanged();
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
    StopCycle();
    ReconnectTimer->stop();
    Park();
    Fail("Nickname refused: " + Nick + "\rServer: " + Text, TStopReason::NickRefused);
}

void TWatch::Stop() {
    Identd1->SetEnabled(false);
    StopCycle();
    ReconnectTimer->stop();
    FActive = false;
    SetSession(nullptr);
    FParked.reset();
    StateChanged();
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
        LusersTimer->start(FDetector.LusersWait());
    } else {
        FSession->RequestLinks();
    }
}

void TWatch::Tick() {
    Status("");
    Timer1->setInterval(int(FDetector.Wait(Clock()).count()));
    Timer1->start();
}

void TWatch::EndLusersWait() {
    FAwaitingLusers = false;
    LusersTimer->stop();
}

void TWatch::Identd1Request(const AnsiString&, const AnsiString& IP, const AnsiString& Reply) {
    Line(TWatchLine::IdentRequest(IP), false);
    Line(TWatchLine::IdentReplied(Reply), true);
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
    Lines(FDetector.ListingWork(Links, Clock()));
    FChecked = std::chrono::system_clock::now();
    StateChanged();
    FBackoff = kFirstBackoff;
    FLastServerText.clear();
    FNoNickSaid = false;
    Tick();
}

void TWatch::LinksRefused() {
    // No listing comes for this request: wait as after a comparison and ask again.
    EndLusersWait();
    if (FSession && FSession->LastRefusalWasPacing())
        FDetector.Refused(Clock());
    Tick();
}

} // namespace corvane
