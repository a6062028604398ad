// The connecting socket: one connect sequence (the look-up, a connect to each address in turn,
// the TLS handshake and the check of the certificate), through the loop or waited for.

#include "socket.h"

#include "eintr.h"
#include "platform/report.h"
#include "winsock.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <algorithm>
#include <exception>
#include <poll.h>
#include <utility>
#include <vector>

namespace corvane {

namespace {

// A handshake that failed: why, when the TLS layer said.
ESocketError HandshakeError(const std::string& Failure) {
    return SocketError(Failure.empty() ? AnsiString("Could not Connect")
                                       : "TLS handshake failed: " + Failure);
}

} // namespace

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

// A Connect under way: the look-up, the non-blocking connect to each address in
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
    // The step that runs when the socket is ready as wanted.
    TStep step = nullptr;
    bool wantsRead = false;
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
    DoInfo(itResolving);
    FAttempt = std::make_shared<TAttempt>();
    if (Asynchronous) {
        ws::ResolveAllAsync(Address, WhileWanted(FAttempt, [this](const auto& all, int error) {
                                Resolved(all, error);
                            }));
        return;
    }
    // The same steps, each wait for the socket done here instead of in the loop; a failure is
    // raised to the caller instead of told to OnError.
    struct TWaitsHere {
        bool& flag;
        ~TWaitsHere() { flag = false; }
    } const waitsHere{FWaitsHere = true};
    const std::shared_ptr<TAttempt> attempt = FAttempt;
    const std::vector<ws::TAddress> addresses = ws::ResolveAll(Address);
    Resolved(addresses, ws::WSAGetLastError());
    while (FAttempt == attempt && attempt->step) {
        const auto step = std::exchange(attempt->step, nullptr);
        pollfd p{FSock, short(attempt->wantsRead ? POLLIN : POLLOUT), 0};
        ws::sys::Poll(&p, 1, -1);
        (this->*step)();
    }
    if (FFailure)
        std::rethrow_exception(std::exchange(FFailure, nullptr));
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
        return Failed(std::make_exception_ptr(SocketError("Could not resolve hostname")));
    }
    // A progress report for those who wait for the loop: it must leave the socket be.
    if (OnResolved && !FWaitsHere)
        OnResolved(this);
    std::uint16_t port = 0;
    try {
        port = PortNumber();
    } catch (const Exception&) {
        return Failed(std::current_exception());
    }
    for (const ws::TAddress& a : Addresses)
        FAttempt->addresses.push_back(a.WithPort(port));
    TryNext();
}

// Connects to the next address; a connect under way completes when the socket is writable.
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
            return Failed(std::make_exception_ptr(SocketError("Could not allocate socket")));
        attempt.socketOpen = true;
        if (ws::SetNonBlocking(FSock, true) == ws::SOCKET_ERROR)
            return Failed(std::make_exception_ptr(SocketError("Could not Connect")));
        if (ws::Connect(FSock, reinterpret_cast<const sockaddr*>(&target.Addr), target.Len) == 0)
            return Established();
        const int error = ws::WSAGetLastError();
        if (error == ws::WSAEINPROGRESS) {
            ws::WSASetLastError(0);
            // No time-out of our own: the kernel's ends a connect whose SYNs go unanswered.
            return WaitFor(false, &TClientSocket::Writable);
        }
        attempt.lastError = error;
    }
    ws::WSASetLastError(attempt.lastError);
    Failed(std::make_exception_ptr(SocketError("Could not Connect")));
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
        return Failed(std::make_exception_ptr(SocketError("Could not allocate socket")));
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
    case ws::THandshake::WantWrite:
        return WaitFor(step == ws::THandshake::WantRead, &TClientSocket::HandshakeStep);
    case ws::THandshake::Failed:
        // A plain server's words are no TLS failure: the setting is wrong, and says which.
        if (ws::AnsweredPlain(attempt.tls.get()))
            return Failed(std::make_exception_ptr(EPlainAnswer()));
        // A reset or a close in the handshake is a failed connect like any other; the rest says
        // why.
        return Failed(std::make_exception_ptr(HandshakeError(failure)));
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
    Failed(
        std::make_exception_ptr(ECertificateError(Address, port, cert.Fingerprint, cert.Reasons)));
    return false;
}

void TClientSocket::Opened(ws::TTlsPtr Tls) {
    FAttempt.reset();
    if (Blocking) {
        ws::SetNonBlocking(FSock, false); // as the synchronous Connect leaves it
    } else if (ws::WSAAsyncSelect(FSock, FWindowHandle, WM_SOCKET, kConnectionEvents) ==
               ws::SOCKET_ERROR) {
        return Failed(std::make_exception_ptr(SocketError("Could not perform WSAASyncSelect")));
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

void TClientSocket::WaitFor(bool Readable, TStep Step) {
    TAttempt& attempt = *FAttempt;
    attempt.step = Step;
    attempt.wantsRead = Readable;
    if (FWaitsHere)
        return; // Connect waits
    QSocketNotifier*& wanted = Readable ? attempt.readable : attempt.writable;
    if (QSocketNotifier* other = Readable ? attempt.writable : attempt.readable)
        other->setEnabled(false);
    if (!wanted) {
        wanted =
            new QSocketNotifier(FSock, Readable ? QSocketNotifier::Read : QSocketNotifier::Write,
                                QCoreApplication::instance());
        QObject::connect(wanted, &QSocketNotifier::activated,
                         WhileWanted(FAttempt, [this](auto&&...) { (this->*FAttempt->step)(); }));
    }
    wanted->setEnabled(true);
}

void TClientSocket::Failed(std::exception_ptr E) {
    FAttempt.reset();
    FConnected = false;
    if (FWaitsHere) {
        FFailure = std::move(E);
        return;
    }
    // A copy: the handler may destroy this socket.
    if (const TErrorEvent handler = OnError) {
        try {
            std::rethrow_exception(E);
        } catch (const Exception& e) {
            handler(this, e);
        }
    }
}

void TClientSocket::Disconnect() {
    Abandon();
    CloseSocket(FSock);
}

void TClientSocket::SendLine(const AnsiString& Text) {
    TBaseSocket::SendLine(FSock, Text);
}

} // namespace corvane
