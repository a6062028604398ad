#include "uIdentd.h"

#include <algorithm>

namespace corvane {

TIdentd::TIdentd(TComponent* AOwner) : TComponent(AOwner) {
    FSocket = new TServerSocket(nullptr);
    FSocket->TerminationChar = '\n';
    FSocket->Blocking = false;
    FSocket->OnAccept = [this](TObject* Sender, int Sock) { ServerAccept(Sender, Sock); };
    FSocket->OnClose = [this](TObject* Sender, int Sock) { ServerClose(Sender, Sock); };
    FSocket->OnRead = [this](TObject* Sender, int Sock) { ServerRead(Sender, Sock); };
}

TIdentd::~TIdentd() {
    for (TSession* Session : FSessions) {
        FSocket->CloseSocket(Session->Sock);
        delete Session;
    }
    FSessions.clear();
    delete FSocket;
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
    sockaddr_in Addr{};
    const int Sock = FSocket->Accept(Addr);
    auto* Session = new TSession;
    Session->Sock = Sock;
    Session->PeerIP = FSocket->PeerAddress(Sock);
    FSessions.push_back(Session);
}

void TIdentd::ServerRead(TObject*, int Sock) {
    const std::size_t Count = FSessions.size();
    for (std::size_t i = 0; i < Count && i < FSessions.size(); ++i) {
        TSession* Session = FSessions[i];
        if (Session->Sock != Sock)
            continue;
        char Byte = 0;
        FSocket->RecvBuf(Sock, &Byte, 1);
        switch (TakeByte(Session->Line, Byte)) {
        case TLineAction::Answer:
            Answer(Session);
            break;
        case TLineAction::Close:
            Drop(i);
            break;
        case TLineAction::None:
            break;
        }
        // A handle belongs to one session, and the handlers above may have changed the list.
        return;
    }
}

TLineAction TIdentd::TakeByte(AnsiString& Line, char Byte) {
    if (Byte == '\n')
        return TLineAction::Answer;
    if (Byte == '\r')
        return TLineAction::None;
    // Nobody sends such a query: stop gathering before the line costs memory.
    if (Line.size() + 1 >= kMaxLine)
        return TLineAction::Close;
    Line += Byte;
    return TLineAction::None;
}

AnsiString TIdentd::ReplyText(const AnsiString& Line, const AnsiString& System,
                              const AnsiString& UserID) {
    return Line + " : USERID : " + UpperCase(System) + " : " + UpperCase(UserID);
}

void TIdentd::Answer(TSession* Session) {
    const AnsiString Reply = ReplyText(Session->Line, System, UserID);
    FSocket->SendLine(Session->Sock, Reply + '\r');
    // Emptied before the event, so that a handler that raises cannot glue this line to the next.
    const AnsiString PortPair = std::move(Session->Line);
    Session->Line.clear();
    if (OnRequest)
        OnRequest(PortPair, Session->PeerIP, Reply);
}

void TIdentd::ServerClose(TObject*, int Sock) {
    const auto it = std::find_if(FSessions.begin(), FSessions.end(),
                                 [Sock](const TSession* s) { return s->Sock == Sock; });
    if (it != FSessions.end()) {
        delete *it;
        FSessions.erase(it);
    }
    FSocket->CloseSocket(Sock);
}

void TIdentd::Drop(std::size_t Index) {
    TSession* Session = FSessions[Index];
    FSessions.erase(FSessions.begin() + std::ptrdiff_t(Index));
    // Our own close: no close notification follows, so the session goes now.
    FSocket->CloseSocket(Session->Sock);
    delete Session;
}

} // namespace corvane
