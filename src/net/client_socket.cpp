// The connecting socket: one connect sequence (the look-up, a connect to each address in turn,
// the TLS handshake and the check of the certificate), through the loop or waited for.

#include "socket.h"

#include "eintr.h"
#include "platform/report.h"
#include "winsock.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <chrono>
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

std::string TClientSocket::TlsFailure() const {
    return UseTls ? ws::TlsFailure(FSock) : std::string();
}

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

// A Connect under way: the look-up, the non-blocking connects to its addresses, staggered, the
// TLS handshake on the one that connected first.
struct TClientSocket::TAttempt {
    std::vector<ws::TAddress> addresses; // in the order they are tried
    std::size_t next = 0;
    int lastError = 0;
    bool socketOpen = false; // FSock belongs to this attempt
    bool abandoned = false;  // its socket gave it up, or went
    // The connects under way, in the order begun, each watched until it completes. The
    // notifiers may be emitting when the attempt ends, so they go later.
    struct TRacer {
        int sock = INVALID_SOCKET;
        QSocketNotifier* writable = nullptr;
    };
    std::vector<TRacer> racers;
    // The stagger that is due: its number (a timer of an earlier one finds another), and for a
    // Connect that waits, when.
    unsigned stagger = 0;
    bool staggerDue = false;
    std::chrono::steady_clock::time_point staggerAt;
    // Watch the connected socket during the handshake.
    QSocketNotifier* writable = nullptr;
    QSocketNotifier* readable = nullptr;
    // The step that runs when the socket is ready as wanted.
    TStep step = nullptr;
    bool wantsRead = false;
    ws::TTlsPtr tls;

    ~TAttempt() {
        DropNotifiers();
        for (TRacer& r : racers)
            Drop(r.writable);
    }
    static void Drop(QSocketNotifier*& n) {
        if (n) {
            n->setEnabled(false);
            n->deleteLater();
            n = nullptr;
        }
    }
    void DropNotifiers() {
        Drop(writable);
        Drop(readable);
    }
    bool Racing(int sock) const {
        return std::any_of(racers.begin(), racers.end(),
                           [sock](const TRacer& r) { return r.sock == sock; });
    }
    // Whether the attempt waits for a socket or a stagger.
    bool Waiting() const { return !racers.empty() || step; }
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
    while (FAttempt == attempt && attempt->Waiting()) {
        if (attempt->racers.empty()) {
            const auto step = std::exchange(attempt->step, nullptr);
            pollfd p{FSock, short(attempt->wantsRead ? POLLIN : POLLOUT), 0};
            ws::sys::Poll(&p, 1, -1);
            (this->*step)();
            continue;
        }
        std::vector<pollfd> racing;
        for (const TAttempt::TRacer& r : attempt->racers)
            racing.push_back(pollfd{r.sock, POLLOUT, 0});
        int timeout = -1;
        if (attempt->staggerDue) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                attempt->staggerAt - std::chrono::steady_clock::now());
            timeout = int(std::max<std::chrono::milliseconds::rep>(0, left.count()));
        }
        if (ws::sys::Poll(racing.data(), racing.size(), timeout) == 0) {
            StartNext();
            continue;
        }
        for (const pollfd& p : racing) {
            if (p.revents != 0 && FAttempt == attempt && attempt->Racing(p.fd))
                RacerDone(p.fd);
        }
    }
    if (FFailure)
        std::rethrow_exception(std::exchange(FFailure, nullptr));
}

void TClientSocket::Abandon() {
    if (!FAttempt)
        return;
    const std::shared_ptr<TAttempt> attempt = std::move(FAttempt);
    attempt->abandoned = true;
    for (TAttempt::TRacer& r : attempt->racers) {
        if (r.sock != FSock)
            TBaseSocket::CloseSocket(r.sock);
    }
    if (attempt->socketOpen)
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
    // The families alternate, beginning with the resolver's first: a family that is silent
    // then delays the other by one stagger at most.
    std::vector<ws::TAddress> first, second;
    for (const ws::TAddress& a : Addresses)
        (a.Family() == Addresses.front().Family() ? first : second).push_back(a.WithPort(port));
    for (std::size_t i = 0; i < std::max(first.size(), second.size()); ++i) {
        for (const std::vector<ws::TAddress>* family : {&first, &second}) {
            if (i < family->size())
                FAttempt->addresses.push_back((*family)[i]);
        }
    }
    StartNext();
}

void TClientSocket::StartNext() {
    TAttempt& attempt = *FAttempt;
    attempt.staggerDue = false;
    ++attempt.stagger;
    while (attempt.next < attempt.addresses.size()) {
        const ws::TAddress& target = attempt.addresses[attempt.next++];
        // A socket of an earlier connection, or of a connect that failed, goes now; the last
        // one to fail stays until the next Connect, as a failed Connect leaves it.
        if (FSock != INVALID_SOCKET && !attempt.Racing(FSock))
            TBaseSocket::CloseSocket(FSock);
        FSock = ws::Socket(target.Family());
        if (FSock == INVALID_SOCKET)
            return Failed(std::make_exception_ptr(SocketError("Could not allocate socket")));
        attempt.socketOpen = true;
        if (ws::SetNonBlocking(FSock, true) == ws::SOCKET_ERROR)
            return Failed(std::make_exception_ptr(SocketError("Could not Connect")));
        if (ws::Connect(FSock, reinterpret_cast<const sockaddr*>(&target.Addr), target.Len) == 0)
            return Won(FSock);
        const int error = ws::WSAGetLastError();
        ws::WSASetLastError(0);
        if (error == ws::WSAEINPROGRESS) {
            TAttempt::TRacer racer{FSock, nullptr};
            if (!FWaitsHere) {
                racer.writable = new QSocketNotifier(FSock, QSocketNotifier::Write,
                                                     QCoreApplication::instance());
                QObject::connect(
                    racer.writable, &QSocketNotifier::activated,
                    WhileWanted(FAttempt, [this, sock = FSock](auto&&...) { RacerDone(sock); }));
            }
            attempt.racers.push_back(racer);
            return StaggerNext();
        }
        attempt.lastError = error;
    }
    if (!attempt.racers.empty())
        return; // the last addresses are still connecting
    ws::WSASetLastError(attempt.lastError);
    Failed(std::make_exception_ptr(SocketError("Could not Connect")));
}

void TClientSocket::StaggerNext() {
    TAttempt& attempt = *FAttempt;
    if (attempt.next >= attempt.addresses.size())
        return;
    attempt.staggerDue = true;
    attempt.staggerAt = std::chrono::steady_clock::now() + kConnectStagger;
    if (FWaitsHere)
        return; // Connect waits
    QTimer::singleShot(kConnectStagger, QCoreApplication::instance(),
                       WhileWanted(FAttempt, [this, stagger = attempt.stagger] {
                           if (FAttempt->staggerDue && FAttempt->stagger == stagger)
                               StartNext();
                       }));
}

void TClientSocket::RacerDone(int Sock) {
    TAttempt& attempt = *FAttempt;
    const auto racer = std::find_if(attempt.racers.begin(), attempt.racers.end(),
                                    [Sock](const TAttempt::TRacer& r) { return r.sock == Sock; });
    if (racer == attempt.racers.end())
        return;
    TAttempt::Drop(racer->writable);
    if (ws::ConnectResult(Sock) != ws::SOCKET_ERROR)
        return Won(Sock);
    attempt.lastError = ws::WSAGetLastError();
    ws::WSASetLastError(0);
    attempt.racers.erase(racer);
    if (Sock != FSock) {
        int closed = Sock;
        TBaseSocket::CloseSocket(closed);
    }
    // Failed before its stagger ran out: the next address need not wait.
    StartNext();
}

void TClientSocket::Won(int Sock) {
    TAttempt& attempt = *FAttempt;
    attempt.staggerDue = false;
    ++attempt.stagger;
    for (TAttempt::TRacer& r : attempt.racers) {
        TAttempt::Drop(r.writable);
        if (r.sock != Sock && r.sock != FSock)
            TBaseSocket::CloseSocket(r.sock);
    }
    attempt.racers.clear();
    if (FSock != Sock)
        TBaseSocket::CloseSocket(FSock);
    FSock = Sock;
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
    if (!FAttempt->tls) {
        // Without its module there is no TLS at all: that, not the socket, is what failed.
        if (const std::string why = ws::TlsUnavailable(); !why.empty())
            return Failed(std::make_exception_ptr(Exception(why)));
        return Failed(std::make_exception_ptr(SocketError("Could not allocate socket")));
    }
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
    ECertificateError failure(Address, port, cert.Fingerprint, cert.Reasons);
    failure.Names = cert.Names;
    Failed(std::make_exception_ptr(failure));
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
    // Connects still under way go; the socket that failed last stays.
    if (FAttempt) {
        for (TAttempt::TRacer& r : FAttempt->racers) {
            if (r.sock != FSock)
                TBaseSocket::CloseSocket(r.sock);
        }
    }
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
