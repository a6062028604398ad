// What both socket components share: the error exception and its text, the start-up of the
// layer, and the base component with its dispatch of notifications to the events.

#include "socket.h"

#include "platform/report.h"
#include "winsock.h"

#include <sys/resource.h>
#include <sys/socket.h>

namespace corvane {

namespace {

AnsiString& LocalNameValue() {
    static AnsiString name = "ERROR";
    return name;
}

// Many connections at once (an ident flood) should not run out of descriptors early.
void RaiseDescriptorLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

} // namespace

AnsiString ErrorTextOf(int code) {
    return ws::ErrorTextOf(code);
}

AnsiString ErrorText() {
    const AnsiString text = ErrorTextOf(ws::WSAGetLastError());
    ws::WSASetLastError(0);
    return text;
}

// The code is taken before ErrorText clears it.
ESocketError::ESocketError(const AnsiString& Msg) : ESocketError(Msg, ws::WSAGetLastError()) {}

ESocketError::ESocketError(const AnsiString& Msg, int Code)
    : Exception(Msg + "\rWinsock Error : " + ErrorText()), FCode(Code) {}

ESocketError SocketError(const AnsiString& Msg) {
    return ESocketError(Msg);
}

const AnsiString& LocalName() {
    return LocalNameValue();
}

bool SocketStartup() {
    RaiseDescriptorLimit();
    AnsiString name;
    LocalNameValue() = ws::GetHostName(name) == ws::SOCKET_ERROR ? AnsiString("ERROR") : name;
    return true;
}

// ---- TBaseSocket

TBaseSocket::TBaseSocket(TComponent* AOwner) : TComponent(AOwner) {
    FWindowHandle = AllocateHWnd([this](TMessage& m) { WndProc(m); });
}

TBaseSocket::~TBaseSocket() {
    for (TDispatchFrame* f = FFrames; f; f = f->outer)
        f->destroyed = true;
    DeallocateHWnd(FWindowHandle);
}

void TBaseSocket::WndProc(TMessage& Message) {
    if (Message.Msg != WM_SOCKET) {
        Message.Result = DefWindowProc(FWindowHandle, Message.Msg, Message.WParam, Message.LParam);
        return;
    }
    const int Sock = static_cast<int>(Message.WParam);
    const long code = Message.LParam & 0xFFFF;
    TDispatchFrame frame{false, FFrames, FHeld, FHeldSock};
    FFrames = &frame;
    Guarded([&] {
        // Each step may destroy this component; stop as soon as it has.
        auto call = [&](const TSock& event) {
            // The event is a member: look at it only while the component still exists.
            if (!frame.destroyed && event)
                event(this, Sock);
        };
        switch (code) {
        case FD_READ:
            if (ws::THeld* held = ws::HeldInRead(Sock)) {
                // The held bytes come in this one dispatch (the held-bytes rule, ws::THeld).
                FHeld = held;
                FHeldSock = Sock;
                for (;;) {
                    call(OnRead);
                    if (frame.destroyed || !held->received || held->next == held->end)
                        break;
                    held->received = false;
                }
            } else {
                call(OnRead);
            }
            break;
        case FD_WRITE:
            call(OnWrite);
            break;
        case FD_ACCEPT:
            DoInfo(itAccept);
            call(OnAccept);
            break;
        case FD_CONNECT: {
            FConnected = true;
            // Read before DoInfo, whose handler may destroy this component.
            const bool told = FConnectedTold;
            FConnectedTold = false;
            if (!told)
                DoInfo(itConnected);
            call(OnOpen);
        } break;
        case FD_CLOSE:
            FConnected = false;
            DoInfo(itClosed);
            call(OnClose);
            break;
        default:
            break;
        }
    });
    if (!frame.destroyed) {
        FFrames = frame.outer;
        FHeld = frame.outerHeld;
        FHeldSock = frame.outerHeldSock;
    }
}

int TBaseSocket::NewSocket() {
    return ws::Socket();
}

void TBaseSocket::DoInfo(TInfoType Code) {
    if (OnInfo)
        OnInfo(this, Code);
}

void TBaseSocket::CloseSocket(int& Sock) {
    FConnected = false;
    // The results are not looked at, so they must not linger as the last error either: a
    // later, unrelated failure would otherwise report "Socket is not connected".
    const int lastError = ws::WSAGetLastError();
    ws::Shutdown(Sock, SHUT_RDWR);
    ws::SetLingerAbortive(Sock);
    ws::CloseSocket(Sock);
    ws::WSASetLastError(lastError);
    Sock = INVALID_SOCKET;
}

void TBaseSocket::SendLine(int Sock, const AnsiString& Text) {
    // Text and terminator in one send, so a peer that reads once gets the whole line.
    AnsiString line;
    line.reserve(Text.size() + 1);
    line += Text;
    line += TerminationChar;
    ws::Send(Sock, line.data(), line.size());
}

std::int32_t TBaseSocket::RecvBuf(int Sock, void* Buf, std::int32_t Count) {
    if (Count == 1 && TakeHeld(Sock, Buf)) {
        if (Reading)
            Reading(1);
        return 1;
    }
    std::int32_t total = 0;
    char* at = static_cast<char*>(Buf);
    for (;;) {
        const long n = ws::Recv(Sock, at, std::size_t(Count - total), 0);
        if (n == 0 || n == ws::SOCKET_ERROR)
            throw SocketError("Error in Recieve");
        total += std::int32_t(n);
        at += n;
        if (total >= Count)
            break;
    }
    if (Reading)
        Reading(Count);
    return total;
}

} // namespace corvane
