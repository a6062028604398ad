// The listening socket: one dual-stack socket where the host has IPv6, IPv4 alone otherwise;
// its connections are reported through its own window.

#include "socket.h"
#include "winsock.h"

#include <arpa/inet.h>
#include <sys/socket.h>

namespace corvane {

TServerSocket::TServerSocket(TComponent* AOwner) : TBaseSocket(AOwner) {}

TServerSocket::~TServerSocket() {
    if (FListening)
        StopListening();
}

void TServerSocket::SetListening(bool Value) {
    if (Value && !FListening)
        Listen();
    else if (!Value && FListening)
        StopListening();
}

void TServerSocket::Listen() {
    if (Port.empty())
        throw SocketError("No port specified to listen on");
    // IPv6 where the host has it, IPv4 alone otherwise.
    const int lastError = ws::WSAGetLastError();
    FSock = ws::Socket(AF_INET6);
    FDualStack = FSock != INVALID_SOCKET;
    if (!FDualStack) {
        ws::WSASetLastError(lastError); // a host without IPv6 is no failure
        FSock = NewSocket();
    }
    if (FSock == INVALID_SOCKET)
        throw SocketError("Could not allocate socket");
    // A failed Listen must not leave the socket it allocated open: nothing else closes it.
    auto fail = [this](const char* msg) {
        ESocketError e = SocketError(msg);
        ws::CloseSocket(FSock);
        FSock = INVALID_SOCKET;
        return e;
    };
    FSockAddr = sockaddr_in{};
    // The bind address is any address, IPv4 and IPv6 through one dual-stack socket where the
    // host has IPv6, whether or not the local host name resolves.
    FSockAddr.sin_family = AF_INET;
    std::int32_t port = 0;
    try {
        port = StrToInt(Port);
    } catch (...) {
        ws::CloseSocket(FSock);
        FSock = INVALID_SOCKET;
        throw;
    }
    FSockAddr.sin_port = htons(static_cast<std::uint16_t>(port));
    FSockAddr.sin_addr.s_addr = INADDR_ANY;
    // Stop and Start must bind again while earlier connections linger in TIME_WAIT.
    const int on = 1;
    ::setsockopt(FSock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (FDualStack) {
        const int off = 0;
        ::setsockopt(FSock, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        any.sin6_port = FSockAddr.sin_port;
        any.sin6_addr = in6addr_any;
        if (ws::Bind(FSock, reinterpret_cast<const sockaddr*>(&any), sizeof any) ==
            ws::SOCKET_ERROR)
            throw fail("Could not bind socket");
    } else if (ws::Bind(FSock, FSockAddr) == ws::SOCKET_ERROR) {
        throw fail("Could not bind socket");
    }
    if (ws::Listen(FSock, MaxPending) == ws::SOCKET_ERROR)
        throw fail("Could not listen");
    if (!Blocking) {
        if (ws::WSAAsyncSelect(FSock, FWindowHandle, WM_SOCKET, kListeningEvents) != 0)
            throw fail("Could not perform WSAASyncSelect");
    }
    FListening = true;
}

void TServerSocket::StopListening() {
    CloseSocket(FSock);
    FListening = false;
    FSock = INVALID_SOCKET;
}

int TServerSocket::Accept(sockaddr_in& Addr) {
    const int Sock = ws::Accept(FSock, &FSockAddr);
    Addr = FSockAddr;
    if (Sock == INVALID_SOCKET)
        throw SocketError("Could not perform Accept");
    return Sock;
}

AnsiString TServerSocket::PeerAddress(int Sock) {
    // Dotted for IPv4 peers, also those a dual-stack socket maps into IPv6; IPv6 text else.
    const int lastError = ws::WSAGetLastError();
    const std::string text = ws::PeerText(Sock);
    ws::WSASetLastError(lastError);
    return text.empty() ? AnsiString("0.0.0.0") : AnsiString(text);
}

} // namespace corvane
