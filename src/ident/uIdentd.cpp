#include "uIdentd.h"

#include "platform/report.h"

#include <QTimer>
#include <iterator>
#include <sys/socket.h>

namespace corvane {

namespace {

std::chrono::steady_clock::time_point Now() {
    return std::chrono::steady_clock::now();
}

} // namespace

TIdentd::TIdentd(TComponent* AOwner) : TComponent(AOwner) {
    FSocket = new TServerSocket(nullptr);
    FSocket->TerminationChar = '\n';
    FSocket->Blocking = false;
    FSocket->OnAccept = [this](TObject* Sender, int Sock) { ServerAccept(Sender, Sock); };
    FSocket->OnClose = [this](TObject* Sender, int Sock) { ServerClose(Sender, Sock); };
    FSocket->OnRead = [this](TObject* Sender, int Sock) { ServerRead(Sender, Sock); };
    // The kernel keeps what a flood opens until it is taken; five would turn clients away.
    FSocket->MaxPending = SOMAXCONN;
    FSweep = new QTimer();
    FSweep->setInterval(1000);
    QObject::connect(FSweep, &QTimer::timeout, FSweep, [this] { Guarded([this] { Sweep(); }); });
    FResume = new QTimer();
    FResume->setSingleShot(true);
    FResume->setInterval(0);
    QObject::connect(FResume, &QTimer::timeout, FResume, [this] { Guarded([this] { Resume(); }); });
}

TIdentd::~TIdentd() {
    *FAlive = false;
    for (TSession& Session : FSessions)
        FSocket->CloseSocket(Session.Sock);
    FSessions.clear();
    FBySock.clear();
    delete FResume;
    delete FSweep;
    delete FSocket;
}

std::vector<TSession*> TIdentd::Sessions() {
    std::vector<TSession*> All;
    All.reserve(FSessions.size());
    for (TSession& Session : FSessions)
        All.push_back(&Session);
    return All;
}

std::uint16_t TIdentd::Port() const {
    return static_cast<std::uint16_t>(StrToInt(FSocket->Port));
}

void TIdentd::SetPort(std::uint16_t Value) {
    if (FSocket->Listening()) {
        FSocket->SetListening(false);
        FSocket->Port = IntToStr(Value);
        FSocket->SetListening(true);
    } else {
        FSocket->Port = IntToStr(Value);
    }
}

void TIdentd::SetEnabled(bool Value) {
    FSocket->SetListening(Value);
}

bool TIdentd::Enabled() const {
    return FSocket->Listening();
}

void TIdentd::ServerAccept(TObject*, int) {
    if (FSessions.size() >= MaxSessions) {
        TSession* Quiet = Evictable();
        if (!Quiet) {
            // All are busy: the connection waits, unaccepted, until one ends or falls quiet.
            FAcceptWaiting = true;
            return;
        }
        Drop(Quiet->Sock);
    }
    sockaddr_in Addr{};
    const int Sock = FSocket->Accept(Addr);
    // Every close goes through Drop, so a number still mapped can only be a forgotten one.
    if (const auto Stale = FBySock.find(Sock); Stale != FBySock.end())
        FSessions.erase(Stale->second);
    TSession& Session = FSessions.emplace_back();
    Session.Sock = Sock;
    Session.PeerIP = FSocket->PeerAddress(Sock);
    Session.LastActive = Now();
    FBySock[Sock] = std::prev(FSessions.end());
    if (!FSweep->isActive())
        FSweep->start();
}

TSession* TIdentd::Evictable() {
    // The quietest few only: a session whose query is still unread is not idle, only late.
    const auto now = Now();
    int looked = 0;
    for (TSession& Session : FSessions) {
        if (now - Session.LastActive < EvictAfter || ++looked > 16)
            return nullptr;
        if (!ws::HasUnread(Session.Sock))
            return &Session;
    }
    return nullptr;
}

void TIdentd::AcceptWaiting() {
    if (!FAcceptWaiting || FSessions.size() >= MaxSessions)
        return;
    FAcceptWaiting = false;
    // Taking it also asks the layer for the next one; one that went meanwhile is no error.
    try {
        ServerAccept(FSocket, FSocket->Sock());
    } catch (const ESocketError&) {
    }
}

void TIdentd::Sweep() {
    const auto now = Now();
    while (!FSessions.empty() && now - FSessions.front().LastActive >= IdleTimeout)
        Drop(FSessions.front().Sock);
    if (FAcceptWaiting && FSessions.size() >= MaxSessions)
        if (TSession* Quiet = Evictable())
            Drop(Quiet->Sock);
    if (FSessions.empty() && !FAcceptWaiting)
        FSweep->stop();
}

void TIdentd::ServerRead(TObject*, int Sock) {
    const auto Found = FBySock.find(Sock);
    if (Found == FBySock.end())
        return;
    TSession* Session = &*Found->second;
    if (Session->Deferred)
        return;
    Session->LastActive = Now();
    FSessions.splice(FSessions.end(), FSessions, Found->second);
    ws::THeld* Held = ws::HeldInRead(Sock);
    if (!Held) {
        // Outside the layer's read (a resumed connection): one byte, which asks for the rest.
        char Byte = 0;
        FSocket->RecvBuf(Sock, &Byte, 1);
        Act(*Session, TakeByte(Session->Line, Byte));
        return;
    }
    // The bytes the layer holds are taken here, each as a receive: a notification for each
    // would cost the loop far more than the byte. Answers are what costs, so they are bounded.
    const char* At = Held->next;
    const char* End = Held->end;
    Held->received = true;
    while (At != End) {
        if (Session->AnsweredThisTurn >= kAnswersPerTurn) {
            // Left unread, the rest waits in the layer, which hands out nothing more of this
            // connection until it is read again: after the others and the loop have had a turn.
            Held->next = At;
            Held->received = false;
            Session->Deferred = true;
            FDeferred.push_back(Sock);
            if (!FResume->isActive())
                FResume->start();
            return;
        }
        const TLineAction Action = TakeByte(Session->Line, *At++);
        if (Action == TLineAction::None)
            continue;
        Held->next = At;
        if (!Act(*Session, Action))
            return;
        const auto Still = FBySock.find(Sock);
        if (Still == FBySock.end())
            return;
        Session = &*Still->second;
        At = Held->next;
        End = Held->end;
    }
    Held->next = At;
    // The chunk is done: the next one comes at the next turn, with a fresh bound.
    Session->AnsweredThisTurn = 0;
}

bool TIdentd::Act(TSession& Session, TLineAction Action) {
    const int Sock = Session.Sock;
    switch (Action) {
    case TLineAction::Answer: {
        ++Session.AnsweredThisTurn;
        const std::shared_ptr<bool> alive = FAlive;
        Answer(Session);
        return *alive && FBySock.count(Sock) > 0;
    }
    case TLineAction::Close: {
        FSocket->SendLine(Sock, AnsiString(kErrorReply) + '\r');
        const AnsiString ip = Session.PeerIP;
        Drop(Sock);
        if (OnRefused)
            OnRefused(ip);
        return false;
    }
    case TLineAction::None:
        break;
    }
    return true;
}

void TIdentd::Resume() {
    std::vector<int> waiting;
    waiting.swap(FDeferred);
    for (const int Sock : waiting) {
        const auto Found = FBySock.find(Sock);
        if (Found == FBySock.end())
            continue;
        Found->second->Deferred = false;
        Found->second->AnsweredThisTurn = 0;
        // Reading one byte here asks the layer for the others again.
        ServerRead(FSocket, Sock);
    }
}

TLineAction TIdentd::TakeByte(AnsiString& Line, char Byte) {
    if (Byte == '\n')
        return TLineAction::Answer;
    if (Byte == '\r')
        return TLineAction::None;
    // Nobody sends such a query: stop gathering before the line costs memory.
    if (Line.size() >= kMaxLine)
        return TLineAction::Close;
    Line += Byte;
    return TLineAction::None;
}

AnsiString TIdentd::ReplyText(const AnsiString& Line, const AnsiString& System,
                              const AnsiString& UserID) {
    return Line + " : USERID : " + UpperCase(System) + " : " + UpperCase(UserID);
}

void TIdentd::Answer(TSession& Session) {
    const AnsiString Reply = ReplyText(Session.Line, System, UserID);
    FSocket->SendLine(Session.Sock, Reply + '\r');
    // Emptied before the event, so that a handler that raises cannot glue this line to the next.
    const AnsiString PortPair = std::move(Session.Line);
    AnsiString().swap(Session.Line); // no room kept for the next query
    if (OnRequest)
        OnRequest(PortPair, Session.PeerIP, Reply);
}

void TIdentd::ServerClose(TObject*, int Sock) {
    Drop(Sock);
}

void TIdentd::Drop(int Sock) {
    if (const auto Found = FBySock.find(Sock); Found != FBySock.end()) {
        FSessions.erase(Found->second);
        FBySock.erase(Found);
    }
    // The peer's close and our own alike: no close notification follows ours, so the session
    // goes now.
    FSocket->CloseSocket(Sock);
    AcceptWaiting();
}

} // namespace corvane
