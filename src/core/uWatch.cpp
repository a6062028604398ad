// One piece, though long: the cycle, the silence watch, the LUSERS wait, the reconnects and the
// ident server share one session and one set of timers, and each stops or restarts the others;
// kept together, those hand-overs read in one place.
#include "uWatch.h"

#include "ident/uIdentd.h"
#include "net/socket.h"
#include "net/tls.h"
#include "platform/report.h"
#include "port_probe.h"
#include "split_shape.h"
#include "uCorvane.h"

#include <QTimer>
#include <algorithm>

namespace corvane {

// Does not own the session. SetSession and Park move it off a session before that one is freed, so
// it does not dangle.
TCorvane* Watcher = nullptr;

namespace {

// A one-shot timer of the watch; what it runs goes through Guarded. Interval zero: each start
// gives its own.
template <class THandler>
QTimer* SingleShot(THandler Handler, std::chrono::milliseconds Interval = {}) {
    auto* timer = new QTimer();
    timer->setSingleShot(true);
    if (Interval.count() > 0)
        timer->setInterval(Interval);
    QObject::connect(timer, &QTimer::timeout, timer, [Handler] { Guarded([&] { Handler(); }); });
    return timer;
}

} // namespace

TWatch::TWatch() : Clock([] { return std::chrono::steady_clock::now(); }) {
    Timer1 = new QTimer();
    Timer1->setInterval(2000);
    // A coarse timer may fire a little early: the LINKS due at the tick would wait a tick more.
    Timer1->setTimerType(Qt::PreciseTimer);
    QObject::connect(Timer1, &QTimer::timeout, Timer1, [this] { Guarded([&] { Timer1Timer(); }); });

    ReconnectTimer = SingleShot([this] { ReconnectTimerTimer(); });
    ConnectTimer = SingleShot([this] { ConnectTimerTimer(); }, kConnectTimeout);
    SilenceTimer = SingleShot([this] { SilenceTimerTimer(); }, kSilenceCheck);
    LusersTimer = SingleShot([this] { LusersTimerTimer(); });
    UsersTimer = SingleShot([this] { ReleaseHeld(); }, kUsersWait);
    HandshakeTimer = SingleShot([this] { HandshakeTimerTimer(); }, kHandshakeSilence);

    Identd1 = new TIdentd(nullptr);
    Identd1->SetPort(113);
    Identd1->System = "UNIX";
    Identd1->OnRequest = [this](const AnsiString& PortPair, const AnsiString& IP,
                                const AnsiString& Reply) { Identd1Request(PortPair, IP, Reply); };
    Identd1->OnRefused = [this](const AnsiString&) { Count(&TWatchTally::IdentRefused); };
    Identd1->SetEnabled(false);
}

TWatch::~TWatch() {
    // Ending the watch this way sends nothing: the session only closes its socket.
    SetSession(nullptr);
    FRetired.reset();
    delete Identd1;
    delete FProbe;
    delete HandshakeTimer;
    delete LusersTimer;
    delete UsersTimer;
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

AnsiString TWatch::GivenNetworkName() const {
    if (FSession && !FSession->NetworkName().empty())
        return FSession->NetworkName();
    return FRunNetwork;
}

AnsiString TWatch::NetworkName() const {
    AnsiString given = GivenNetworkName();
    return given.empty() ? FRun.Server + ":" + IntToStr(FRun.Port) : given;
}

// Ready lines are wrapped as work so that they get the same answer marks as a listing whose lines
// are made one by one.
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
    // Makers open and close the detector's splits as they run, which may be turns of the loop
    // after the answer's own state change: a view of the state (the map) is told again then.
    const bool made =
        std::any_of(Found.Parts().begin(), Found.Parts().end(), [](const TLineWork::TPart& part) {
            return std::holds_alternative<TLineMaker>(part);
        });
    if (made)
        Found.Add([this]() -> std::optional<TWatchLine> {
            StateChanged();
            return std::nullopt;
        });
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

void TWatch::Start(const TWatchSettings& Settings) {
    // A watch that cannot have TLS fails now, not after connecting to a server it cannot
    // speak to.
    if (Settings.Tls)
        if (const std::string why = ws::TlsUnavailable(); !why.empty())
            throw Exception(why);
    FRun = Settings;
    Identd1->UserID = FRun.UserName;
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
    FRunNick = FRun.NickName;
    FRunNetwork.clear();
    FChecked.reset();
    FWelcomed = false;
    FProbed = false;
    DropProbe();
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
    s.Server = FRun.Server;
    s.Port = FRun.Port;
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
    FRetired.reset();
    FRegistered = false;
    FAskAtWelcome = false;
    Adopt(new TCorvane(FRun.Port, FRun.Server, FRun.UserName, LocalName(), FRun.RealName,
                       FRun.NickName));
    FSession->NickLen = FNickLen;
    FSession->Asynchronous = true;
    if (FRun.Tls) {
        TClientSocket& socket = *FSession->Socket();
        socket.UseTls = true;
        for (const AnsiString& fp : {FRun.TrustedFingerprint, TrustOnce}) {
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
    // SocketError is given only a text, so the code must be set beforehand for it to find.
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
        if (dynamic_cast<const EPlainAnswer*>(&E))
            return TlsMismatch(E.Message());
        ConnectFailed(E.Message());
    };
    Session.OnTlsAnswer = [this] { TlsMismatch(TWatchLine::TlsAnswered().Text); };
    Session.OnHandshake = [this] { HandshakeTimer->start(); };
    Session.OnClosed = [this, &Session] {
        // Closed with no word after a plain registration: a TLS port may drop it silently.
        // The port is asked meanwhile; a TLS server answers long before the next attempt.
        const bool ask = !FRun.Tls && !FWelcomed && !Session.HeardAnything();
        Lost(Session.CloseText());
        if (ask)
            Probe(true);
    };
    Session.OnWelcome = [this, &Session](const AnsiString& Name) {
        FWelcomed = true;
        FRegistered = true;
        FRunNick = Session.NickName();
        StateChanged();
        FDetector.Welcome(Name, Clock());
        if (std::exchange(FAskAtWelcome, false) && FSession && !Timer1->isActive())
            Timer1->start(0);
        if (FLostReported) {
            FLostReported = false;
            Line(TWatchLine::Reconnected(FRun.Server), true);
            if (OnConnection)
                OnConnection(false);
            // The network may still be linking back to a server that restarted.
            FDetector.Reconnected(Clock());
        }
    };
    Session.OnUnreadableCount = [this](const AnsiString& Text) {
        ReleaseHeld();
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
    Session.OnUserCount = [this](int Users) {
        FUsers = Users;
        if (FHeld)
            ReleaseHeld(Users);
    };
    Session.OnServerCount = [this](int Servers) {
        FTally.Counted = Servers;
        Count(&TWatchTally::Counts);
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
    HandshakeTimer->stop();
    DropProbe();
    FEverOpened = true;
    FLinesSeen = 0;
    FHeardAt = Clock();
    FPingAt.reset();
    SilenceTimer->start();
    if (FSession) {
        FSession->RequestLinks();
        FDetector.Sent(TAsk::Links, Clock());
        Count(&TWatchTally::LinksAsked);
    }
    Status("Retrieving links list...");
}

void TWatch::SilenceTimerTimer() {
    if (!FSession) {
        SilenceTimer->stop();
        return;
    }
    const TClockTime now = Clock();
    // A look every few seconds while lines come, then one at the next deadline: an idle watch
    // is not woken each second for nothing.
    const auto next = [this](TClockTime::duration In) {
        SilenceTimer->start(std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(In) +
                                           std::chrono::milliseconds(1),
                                       std::chrono::milliseconds(1),
                                       std::chrono::milliseconds(kSilenceCheck)));
    };
    if (FSession->LinesIn() != FLinesSeen || Timer1->isActive() || ReconnectTimer->isActive()) {
        // Something came, or nothing is awaited: the silence starts afresh.
        FLinesSeen = FSession->LinesIn();
        FHeardAt = now;
        FPingAt.reset();
        next(kSilenceCheck);
        return;
    }
    if (!FPingAt) {
        if (now - FHeardAt >= kSilenceBeforePing) {
            FPingAt = now;
            FSession->SendPing("corvane-" + IntToStr(std::int64_t(++FPingCount)));
            next(kSilenceAfterPing);
        } else {
            next(FHeardAt + kSilenceBeforePing - now);
        }
        return;
    }
    if (now - *FPingAt < kSilenceAfterPing) {
        next(*FPingAt + kSilenceAfterPing - now);
        return;
    }
    Line(TWatchLine::NoAnswer(FRun.Server,
                              std::chrono::duration_cast<std::chrono::seconds>(now - FHeardAt)),
         true);
    Lost("No answer");
}

void TWatch::Count(std::uint64_t TWatchTally::*Member) {
    ++(FTally.*Member);
    if (OnTally)
        OnTally(FTally);
}

void TWatch::GiveUpLusers(const AnsiString& Text) {
    Count(&TWatchTally::LusersGivenUp);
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
        Count(&TWatchTally::LinksRefused);
        Lines(FDetector.LinksRefused(Text, Clock()));
        EndLusersWait();
        Tick();
    }
}

void TWatch::NoFreeNick() {
    if (!FNoNickSaid) {
        FNoNickSaid = true;
        Line(TWatchLine::NoFreeNick(FRun.Server), true);
    }
    RetireSession();
    StopCycle();
    ScheduleReconnect("No free nickname");
}

void TWatch::StopCycle() {
    ReleaseHeld();
    Timer1->stop();
    ConnectTimer->stop();
    HandshakeTimer->stop();
    SilenceTimer->stop();
    EndLusersWait();
}

// Deletes the old session at once, so it must not be called from one of that session's
// notifications, nor with the session already held. Watcher is moved before the delete.
void TWatch::SetSession(TCorvane* Session) {
    if (Watcher == FSession)
        Watcher = Session;
    delete FSession;
    FSession = Session;
    if (Session)
        Watcher = Session;
}

void TWatch::RetireSession() {
    if (!FSession)
        return;
    // The next attempt's nicks are cut to what this server announced.
    FNickLen = FSession->NickLen;
    // And its network keeps its name until the next server gives one.
    if (!FSession->NetworkName().empty())
        FRunNetwork = FSession->NetworkName();
    FRetired.reset(FSession);
    if (Watcher == FSession)
        Watcher = nullptr;
    FSession = nullptr;
    TCorvane* retired = FRetired.get();
    QMetaObject::invokeMethod(
        Timer1,
        [this, retired] {
            if (FRetired.get() == retired)
                FRetired.reset();
        },
        Qt::QueuedConnection);
}

// The state changes at once, but OnFailed waits for the event loop. Message is copied into the
// call because the caller's reference may be gone by then.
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
    RetireSession();
    if (!FEverOpened) {
        // As a failed Start: the box tells why, the ident server keeps listening.
        Fail(Message, TStopReason::ConnectFailed);
        return;
    }
    ScheduleReconnect(OneLine(Message));
}

void TWatch::CertificateFailed(const ECertificateError& E) {
    RetireSession();
    Timer1->stop();
    ReconnectTimer->stop();
    const std::string storedHex = ws::NormalFingerprint(FRun.TrustedFingerprint);
    FCertificate = {E.Key, E.Fingerprint, E.Reasons,
                    !storedHex.empty() && storedHex != E.Fingerprint, E.Names};
    // Never reconnected: only the user can say whether this certificate is the server's.
    Fail(ECertificateError::Text(E.Key, E.Fingerprint, E.Reasons, FCertificate.Changed),
         TStopReason::Certificate);
}

void TWatch::Lost(const AnsiString& Why) {
    RetireSession();
    StopCycle();
    if (!FActive)
        return;
    if (!FLostReported) {
        FLostReported = true;
        Line(TWatchLine::ConnectionLost(FRun.Server), true);
        if (OnConnection)
            OnConnection(true);
    }
    ScheduleReconnect(Why);
}

void TWatch::ScheduleReconnect(const AnsiString& Why) {
    // Watchers that lost the server together come back apart.
    const std::chrono::milliseconds wait = FDetector.Jitter(FBackoff);
    // The waits before jitter run 2, 4, 8 and so on to 256 s, then 300, as 512 is capped. Jitter
    // changes only this wait, not FBackoff, so the doubling stays exact.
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
        // A throw that would end Start counts here as one more failed attempt, so the run goes on.
        ScheduleReconnect(OneLine(e.Message()));
    }
}

void TWatch::TlsMismatch(const AnsiString& Message) {
    if (!FActive)
        return;
    Identd1->SetEnabled(false);
    StopCycle();
    ReconnectTimer->stop();
    DropProbe();
    RetireSession();
    Fail(Message, TStopReason::TlsMismatch);
}

void TWatch::HandshakeTimerTimer() {
    HandshakeTimer->stop();
    // Still in the handshake with no word back: a plain server waits for a line instead.
    if (FSession && !FSession->Socket()->Connected() && !FSession->HeardAnything())
        Probe(false);
}

void TWatch::Probe(bool Tls) {
    if (std::exchange(FProbed, true) || !FActive)
        return;
    FProbe = new TPortProbe(FRun.Server, FRun.Port, Tls, [this, Tls](TPortProbe::TAnswer Answer) {
        DropProbe();
        if (Tls && Answer == TPortProbe::TAnswer::Tls)
            TlsMismatch(TWatchLine::TlsAnswered().Text);
        else if (!Tls && Answer == TPortProbe::TAnswer::Plain)
            TlsMismatch(EPlainAnswer().Message());
    });
}

void TWatch::DropProbe() {
    if (FProbe)
        std::exchange(FProbe, nullptr)->deleteLater();
}

void TWatch::NickRefused(const AnsiString& Nick, const AnsiString& Text) {
    Identd1->SetEnabled(false);
    StopCycle();
    ReconnectTimer->stop();
    RetireSession();
    Fail("Nickname refused: " + Nick + "\rServer: " + Text, TStopReason::NickRefused);
}

void TWatch::Stop() {
    FDetector.Inherit({});
    Identd1->SetEnabled(false);
    StopCycle();
    DropProbe();
    ReconnectTimer->stop();
    FActive = false;
    SetSession(nullptr);
    FRetired.reset();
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
        Count(&TWatchTally::LusersAsked);
    } else {
        FSession->RequestLinks();
        Count(&TWatchTally::LinksAsked);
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
    if (OnListing)
        OnListing(Links);
    FTally.Listed = Links.size();
    Count(&TWatchTally::LinksAnswered);
    Status("Comparing...");
    std::shared_ptr<const TNetTree> tree;
    if (FSession) {
        std::vector<TLinkEntry> shape = FSession->TakeShape();
        if (!shape.empty() && shape.size() == Links.size())
            tree = std::make_shared<const TNetTree>(std::move(shape));
    }
    ReleaseHeld();
    TLineWork work = FDetector.ListingWork(Links, Clock(), std::move(tree));
    // Splits found: the count LUSERS gives now, against the one before, tells the users they
    // took. Not while a LUSERS of the cycle's is out: its answer may be from before.
    if (FDetector.Shape().LastFound() > 0 && FUsers && FSession && !FAwaitingLusers) {
        FHeld = std::move(work);
        FUsersBefore = *FUsers;
        FSession->RequestLusers();
        UsersTimer->start();
    } else {
        Lines(std::move(work));
    }
    FChecked = std::chrono::system_clock::now();
    StateChanged();
    // Only a registered connection stood: a listing before the welcome (a server that answers
    // the LINKS sent with the registration) does not undo the back-off.
    if (FRegistered)
        FBackoff = kFirstBackoff;
    FLastServerText.clear();
    FNoNickSaid = false;
    Tick();
}

void TWatch::ReleaseHeld(std::optional<int> Users) {
    if (!FHeld)
        return;
    UsersTimer->stop();
    TLineWork work = std::move(*FHeld);
    FHeld.reset();
    // The fall is the split's only where all of it left with one root.
    if (Users && *Users < FUsersBefore && FDetector.Shape().LastRoots() == 1)
        work = WithUsersLost(std::move(work), FUsersBefore - *Users);
    Lines(std::move(work));
}

void TWatch::LinksRefused() {
    // The LUSERS asked for the users of a split is refused: the cycle asked nothing since.
    if (FHeld) {
        ReleaseHeld();
        return;
    }
    // The LINKS that goes with the registration, refused until it is through (451): asked
    // again at the welcome, and no refusal of the watch's.
    if (!FRegistered) {
        EndLusersWait();
        FAskAtWelcome = true;
        return;
    }
    // No listing comes for this request: wait as after a comparison and ask again.
    Count(&TWatchTally::LinksRefused);
    EndLusersWait();
    if (FSession && FSession->LastRefusalWasPacing())
        FDetector.Refused(Clock());
    Tick();
}

} // namespace corvane
