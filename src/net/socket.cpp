#include "socket.h"

#include "platform/report.h"
#include "winsock.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <sys/resource.h>
#include <sys/socket.h>
#include <vector>

namespace corvane {

namespace {

struct ErrorRow {
    int code;
    const char* text;
};

constexpr ErrorRow kErrorTexts[] = {
    {0, "No error occurd"},
    {ws::WSAEINTR, "Interrupted System call"},
    {ws::WSAEBADF, "Bad file number"},
    {ws::WSAEACCES, "Permission denied"},
    {ws::WSAEFAULT, "Bad address"},
    {ws::WSAEINVAL, "Invalid argument"},
    {ws::WSAEMFILE, "Too many open files"},
    {ws::WSAEWOULDBLOCK, "Operation would block"},
    {ws::WSAEINPROGRESS, "Operation now in progress"},
    {ws::WSAEALREADY, "Operation: already in progress"},
    {ws::WSAENOTSOCK, "Socket operation on non-Socket"},
    {ws::WSAEDESTADDRREQ, "Destination address required"},
    {ws::WSAEMSGSIZE, "Message too long"},
    {ws::WSAEPROTOTYPE, "Protocol wrong type for Socket"},
    {ws::WSAENOPROTOOPT, "Bad protocol option"},
    {ws::WSAEPROTONOSUPPORT, "Protocol not Supported"},
    {ws::WSAESOCKTNOSUPPORT, "Socket type not Supported"},
    {ws::WSAEOPNOTSUPP, "Operation not Supported on Socket"},
    {ws::WSAEPFNOSUPPORT, "Protocol family not Supported"},
    {ws::WSAEAFNOSUPPORT, "Address family not Supported by protocol family"},
    {ws::WSAEADDRINUSE, "Address already in uSe"},
    {ws::WSAEADDRNOTAVAIL, "Can't assign requested address"},
    {ws::WSAENETDOWN, "Network is down"},
    {ws::WSAENETUNREACH, "Network is unreachable"},
    {ws::WSAENETRESET, "Net dropped connection or reset"},
    {ws::WSAECONNABORTED, "Software caused connection abort"},
    {ws::WSAECONNRESET, "Connection reset by peer"},
    {ws::WSAENOBUFS, "No buffer space available"},
    {ws::WSAEISCONN, "Socket is already connected"},
    {ws::WSAENOTCONN, "Socket is not connected"},
    {ws::WSAESHUTDOWN, "Can't Send after Socket Shutdown"},
    {ws::WSAETOOMANYREFS, "Too many references: can't Splice"},
    {ws::WSAETIMEDOUT, "Connection timed out"},
    {ws::WSAECONNREFUSED, "Connection refused"},
    {ws::WSAELOOP, "Too many levels of Symbolic links"},
    {ws::WSAENAMETOOLONG, "File name too long"},
    {ws::WSAEHOSTDOWN, "Host is down"},
    {ws::WSAEHOSTUNREACH, "No Route to Host"},
    {ws::WSAENOTEMPTY, "Directory not empty"},
    {ws::WSAEPROCLIM, "Too many processes"},
    {ws::WSAEUSERS, "Too many users"},
    {ws::WSAEDQUOT, "Disc Quota Exceeded"},
    {ws::WSAESTALE, "Stale NFS file handle"},
    {ws::WSAEREMOTE, "Too many levels of remote in path"},
    {ws::WSASYSNOTREADY, "Network SubSystem is unavailable"},
    {ws::WSAVERNOTSUPPORTED, "WINSOCK DLL Version out of range"},
    {ws::WSANOTINITIALISED, "Successful WSASTARTUP not yet performed"},
    {ws::WSAHOST_NOT_FOUND, "Host not found"},
    {ws::WSATRY_AGAIN, "Non-Authoritative Host not found"},
    {ws::WSANO_RECOVERY, "Non-Recoverable errors: FORMERR: REFUSED: NOTIMP"},
    {ws::WSANO_DATA, "Valid name: no data record of requested type"},
};

AnsiString& LocalNameValue() {
    static AnsiString name = "ERROR";
    return name;
}

bool gStarted = false;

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
    for (const ErrorRow& row : kErrorTexts) {
        if (row.code == code)
            return row.text;
    }
    return "Unknown error";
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

namespace {

// A handshake that failed: why, when the TLS layer said.
ESocketError HandshakeError(const std::string& Failure) {
    return SocketError(Failure.empty() ? AnsiString("Could not Connect")
                                       : "TLS handshake failed: " + Failure);
}

} // namespace

const AnsiString& LocalName() {
    return LocalNameValue();
}

bool SocketStartup() {
    if (!gStarted) {
        gStarted = true;
        std::atexit(SocketShutdown);
    }
    RaiseDescriptorLimit();
    AnsiString name;
    LocalNameValue() = ws::GetHostName(name) == ws::SOCKET_ERROR ? AnsiString("ERROR") : name;
    return true;
}

void SocketShutdown() {}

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
                // The bytes the layer holds come in this one dispatch, an OnRead for each as
                // long as the handler receives, instead of a trip through the loop for each.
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
        case FD_OOB:
            call(OnOOB);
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

std::uint32_t TBaseSocket::Resolve(const AnsiString& Name) {
    DoInfo(itResolving);
    return ws::ResolveName(Name);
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
    const int flags = DontRoute ? MSG_DONTROUTE : 0;
    for (;;) {
        const long n = ws::Recv(Sock, at, std::size_t(Count - total), flags);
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

// ---- TClientSocket

ECertificateError::ECertificateError(const AnsiString& Host, std::uint16_t Port,
                                     std::string AFingerprint, std::vector<std::string> AReasons)
    : Exception(Text(Host + ":" + IntToStr(Port), AFingerprint, AReasons, false)),
      Key(Host + ":" + IntToStr(Port)), Fingerprint(std::move(AFingerprint)),
      Reasons(std::move(AReasons)) {}

EPlainAnswer::EPlainAnswer()
    : Exception("The server answered without TLS: turn off Use TLS, or use its TLS port") {}

AnsiString ECertificateError::Text(const AnsiString& Key, const std::string& Fingerprint,
                                   const std::vector<std::string>& Reasons, bool Changed) {
    AnsiString why;
    for (const std::string& r : Reasons)
        why += (why.empty() ? "" : ", ") + r;
    return "The certificate of " + Key +
           (Changed ? " has changed since it was trusted: " : " cannot be verified: ") + why +
           "\rSHA-256 fingerprint: " + ws::ShownFingerprint(Fingerprint);
}

// An asynchronous Connect under way: the look-up, the non-blocking connect to each address in
// turn, the TLS handshake.
struct TClientSocket::TAttempt {
    std::vector<ws::TAddress> addresses;
    std::size_t next = 0;
    int lastError = 0;
    bool socketOpen = false; // FSock belongs to this attempt
    bool abandoned = false;  // its socket gave it up, or went
    // Watch the connecting socket; none during the look-up. They may be emitting when the
    // attempt ends, so they go later.
    QSocketNotifier* writable = nullptr;
    QSocketNotifier* readable = nullptr;
    ws::TTlsPtr tls;

    ~TAttempt() { DropNotifiers(); }
    void DropNotifiers() {
        for (QSocketNotifier** n : {&writable, &readable}) {
            if (*n) {
                (*n)->setEnabled(false);
                (*n)->deleteLater();
                *n = nullptr;
            }
        }
    }
};

namespace {

// A step of an attempt, called from the loop: under the guard, and only while the attempt is
// still its socket's. The answer of a look-up may come after the socket gave up or went.
template <class Attempt, class Step>
auto WhileWanted(const std::shared_ptr<Attempt>& attempt, Step step) {
    return [weak = std::weak_ptr(attempt), step](auto&&... args) -> void {
        Guarded([&] {
            if (const auto alive = weak.lock())
                step(args...);
        });
    };
}

} // namespace

TClientSocket::TClientSocket(TComponent* AOwner) : TBaseSocket(AOwner) {}

TClientSocket::~TClientSocket() {
    Abandon();
    // A descriptor kept after a failed connect or a peer's close is released here too.
    if (FSock != INVALID_SOCKET)
        Disconnect();
}

void TClientSocket::SetConnected(bool Value) {
    if (Value) {
        if (FConnected)
            throw SocketError("Can't set to Connected, Already connected");
        Connect();
    } else if (FConnected || Connecting()) {
        Disconnect();
    }
}

bool TClientSocket::Connecting() const {
    return FAttempt != nullptr;
}

std::uint16_t TClientSocket::PortNumber() const {
    return static_cast<std::uint16_t>(StrToInt(Port));
}

void TClientSocket::Connect() {
    Abandon();
    if (Address.empty() || Port.empty())
        throw SocketError("Invalid Address / port, Can't connect");
    DoInfo(itConnecting);
    if (Asynchronous) {
        DoInfo(itResolving);
        FAttempt = std::make_shared<TAttempt>();
        ws::ResolveAllAsync(Address, WhileWanted(FAttempt, [this](const auto& all, int error) {
                                Resolved(all, error);
                            }));
        return;
    }
    DoInfo(itResolving);
    const std::vector<ws::TAddress> addresses = ws::ResolveAll(Address);
    if (addresses.empty())
        throw SocketError("Could not resolve hostname");
    const std::uint16_t port = PortNumber();

    // Each address in the resolver's order until one connects; the last failure is the error.
    int lastError = 0;
    for (const ws::TAddress& a : addresses) {
        // The handle of an earlier failed or closed connection is released only now, so its
        // number cannot be closed after the kernel gave it to another socket.
        if (FSock != INVALID_SOCKET)
            TBaseSocket::CloseSocket(FSock);
        FSock = ws::Socket(a.Family());
        if (FSock == INVALID_SOCKET)
            throw SocketError("Could not allocate socket");
        const ws::TAddress target = a.WithPort(port);
        if (ws::Connect(FSock, reinterpret_cast<const sockaddr*>(&target.Addr), target.Len) == 0) {
            lastError = 0;
            break;
        }
        lastError = ws::WSAGetLastError();
    }
    if (lastError != 0) {
        ws::WSASetLastError(lastError);
        throw SocketError("Could not Connect");
    }
    ws::TTlsPtr tls;
    if (UseTls) {
        DoInfo(itConnected);
        DoInfo(itHandshake);
        tls = ws::NewTlsClient(FSock, Address);
        std::string failure;
        if (!tls)
            throw SocketError("Could not allocate socket");
        if (ws::TlsHandshake(tls.get(), failure) != ws::THandshake::Done) {
            if (ws::AnsweredPlain(tls.get()))
                throw EPlainAnswer();
            throw HandshakeError(failure);
        }
        const ws::TPeerCertificate cert = ws::PeerCertificate(tls.get());
        if (!Trusted(cert))
            throw ECertificateError(Address, port, cert.Fingerprint, cert.Reasons);
    }
    if (!Blocking) {
        if (ws::WSAAsyncSelect(FSock, FWindowHandle, WM_SOCKET, 63) == ws::SOCKET_ERROR)
            throw SocketError("Could not perform WSAASyncSelect");
        if (tls)
            ws::AttachTls(FSock, tls.release());
    }
    FConnected = true;
    if (!UseTls)
        DoInfo(itConnected);
    if (OnOpen)
        OnOpen(this, FSock);
}

void TClientSocket::Abandon() {
    if (!FAttempt)
        return;
    const bool connecting = FAttempt->socketOpen;
    FAttempt->abandoned = true;
    FAttempt.reset();
    if (connecting)
        TBaseSocket::CloseSocket(FSock);
}

void TClientSocket::Resolved(const std::vector<ws::TAddress>& Addresses, int error) {
    if (Addresses.empty()) {
        ws::WSASetLastError(error);
        return Failed(SocketError("Could not resolve hostname"));
    }
    if (OnResolved)
        OnResolved(this); // a progress report: it must leave the socket be
    std::uint16_t port = 0;
    try {
        port = PortNumber();
    } catch (const Exception& e) {
        return Failed(e);
    }
    for (const ws::TAddress& a : Addresses)
        FAttempt->addresses.push_back(a.WithPort(port));
    TryNext();
}

// The steps of the synchronous Connect after its look-up, up to the connect, which is left to
// complete on the socket's write notification.
void TClientSocket::TryNext() {
    TAttempt& attempt = *FAttempt;
    attempt.DropNotifiers();
    while (attempt.next < attempt.addresses.size()) {
        const ws::TAddress& target = attempt.addresses[attempt.next++];
        if (FSock != INVALID_SOCKET)
            TBaseSocket::CloseSocket(FSock);
        attempt.socketOpen = false;
        FSock = ws::Socket(target.Family());
        if (FSock == INVALID_SOCKET)
            return Failed(SocketError("Could not allocate socket"));
        attempt.socketOpen = true;
        if (ws::SetNonBlocking(FSock, true) == ws::SOCKET_ERROR)
            return Failed(SocketError("Could not Connect"));
        if (ws::Connect(FSock, reinterpret_cast<const sockaddr*>(&target.Addr), target.Len) == 0)
            return Established();
        const int error = ws::WSAGetLastError();
        if (error == ws::WSAEINPROGRESS) {
            ws::WSASetLastError(0);
            // No time-out of our own: the kernel's ends a connect whose SYNs go unanswered.
            attempt.writable =
                new QSocketNotifier(FSock, QSocketNotifier::Write, QCoreApplication::instance());
            QObject::connect(attempt.writable, &QSocketNotifier::activated,
                             WhileWanted(FAttempt, [this](auto&&...) { Writable(); }));
            return;
        }
        attempt.lastError = error;
    }
    ws::WSASetLastError(attempt.lastError);
    Failed(SocketError("Could not Connect"));
}

void TClientSocket::Writable() {
    FAttempt->DropNotifiers();
    if (ws::ConnectResult(FSock) == ws::SOCKET_ERROR) {
        FAttempt->lastError = ws::WSAGetLastError();
        return TryNext();
    }
    Established();
}

void TClientSocket::Established() {
    if (!UseTls)
        return Opened(nullptr);
    // A handler may give up the attempt, or destroy this socket: the copy tells.
    const std::shared_ptr<TAttempt> attempt = FAttempt;
    DoInfo(itConnected);
    if (attempt->abandoned)
        return;
    DoInfo(itHandshake);
    if (attempt->abandoned)
        return;
    FAttempt->tls = ws::NewTlsClient(FSock, Address);
    if (!FAttempt->tls)
        return Failed(SocketError("Could not allocate socket"));
    HandshakeStep();
}

void TClientSocket::HandshakeStep() {
    TAttempt& attempt = *FAttempt;
    std::string failure;
    const ws::THandshake step = ws::TlsHandshake(attempt.tls.get(), failure);
    switch (step) {
    case ws::THandshake::Done: {
        attempt.DropNotifiers();
        if (!CertificateAccepted(attempt.tls.get()))
            return;
        ws::TTlsPtr tls = std::move(attempt.tls);
        return Opened(std::move(tls));
    }
    case ws::THandshake::WantRead:
    case ws::THandshake::WantWrite: {
        const bool wantRead = step == ws::THandshake::WantRead;
        QSocketNotifier*& wanted = wantRead ? attempt.readable : attempt.writable;
        if (QSocketNotifier* other = wantRead ? attempt.writable : attempt.readable)
            other->setEnabled(false);
        if (!wanted) {
            wanted = new QSocketNotifier(FSock,
                                         wantRead ? QSocketNotifier::Read : QSocketNotifier::Write,
                                         QCoreApplication::instance());
            QObject::connect(wanted, &QSocketNotifier::activated,
                             WhileWanted(FAttempt, [this](auto&&...) { HandshakeStep(); }));
        }
        wanted->setEnabled(true);
        return;
    }
    case ws::THandshake::Failed:
        // A plain server's words are no TLS failure: the setting is wrong, and says which.
        if (ws::AnsweredPlain(attempt.tls.get()))
            return Failed(EPlainAnswer());
        // A reset or a close in the handshake is a failed connect like any other; the rest says
        // why.
        return Failed(HandshakeError(failure));
    }
}

bool TClientSocket::Trusted(const ws::TPeerCertificate& Cert) const {
    return Cert.Verified || std::find(TrustedFingerprints.begin(), TrustedFingerprints.end(),
                                      Cert.Fingerprint) != TrustedFingerprints.end();
}

bool TClientSocket::CertificateAccepted(SSL* Tls) {
    const ws::TPeerCertificate cert = ws::PeerCertificate(Tls);
    if (Trusted(cert))
        return true;
    std::uint16_t port = 0;
    try {
        port = PortNumber();
    } catch (...) {
    }
    Failed(ECertificateError(Address, port, cert.Fingerprint, cert.Reasons));
    return false;
}

void TClientSocket::Opened(ws::TTlsPtr Tls) {
    FAttempt.reset();
    if (Blocking) {
        ws::SetNonBlocking(FSock, false); // as the synchronous Connect leaves it
    } else if (ws::WSAAsyncSelect(FSock, FWindowHandle, WM_SOCKET, 63) == ws::SOCKET_ERROR) {
        return Failed(SocketError("Could not perform WSAASyncSelect"));
    }
    if (Tls && !Blocking)
        ws::AttachTls(FSock, Tls.release());
    // Through the dispatch, as an FD_CONNECT: it stops if a handler destroys this socket.
    FConnectedTold = UseTls;
    TMessage m;
    m.Msg = WM_SOCKET;
    m.WParam = static_cast<std::uintptr_t>(FSock);
    m.LParam = FD_CONNECT;
    SendMessage(FWindowHandle, m);
}

void TClientSocket::Failed(const Exception& E) {
    FAttempt.reset();
    FConnected = false;
    // A copy: the handler may destroy this socket.
    if (const TErrorEvent handler = OnError)
        handler(this, E);
}

void TClientSocket::Disconnect() {
    Abandon();
    CloseSocket(FSock);
}

void TClientSocket::SendLine(const AnsiString& Text) {
    TBaseSocket::SendLine(FSock, Text);
}

// ---- TServerSocket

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
        if (ws::WSAAsyncSelect(FSock, FWindowHandle, WM_SOCKET, 47) != 0)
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
