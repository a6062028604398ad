/*
 * Puts a client socket into the situations its tests need: connected over loopback, held in a name
 * look-up, or stuck on a port that drops SYNs. StartAsync begins a connect whose events a
 * ConnectLog records, and the endings are lambdas a test applies to such a socket. Gate is shared
 * between threads, so its counters are touched only under its mutex. The SYN-dropping classes do
 * their work in the constructor, so a test asks Full or Missing before relying on them.
 */
#include "support/client_fixtures.h"

#include "net/winsock.h"
#include "platform/report.h"

#include <QDir>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

using namespace corvane;

namespace client_fixtures {

std::string Pattern(std::size_t n) {
    std::string s(n, '\0');
    // The i / 251 term breaks the 256-byte cycle of i * 7: byte 256 is 1792 + 1, so 1 where byte 0
    // is 0.
    for (std::size_t i = 0; i < n; ++i)
        s[i] = char((i * 7 + i / 251) & 0xFF);
    return s;
}

loopback::Fd Open(TClientSocket& c, loopback::Listener& listener) {
    c.Address = "127.0.0.1";
    c.Port = std::to_string(listener.Port());
    c.SetConnected(true);
    return listener.Accept();
}

loopback::Fd Open(TClientSocket& c) {
    loopback::Listener listener;
    return Open(c, listener);
}

void SetReceiveTimeout(int fd) {
    // Whole seconds only: a kTimeoutMs under 1000 would give zero, which for SO_RCVTIMEO means
    // waiting without limit.
    const timeval tv{loopback::kTimeoutMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

std::uint32_t Gate::Wait(std::uint32_t answer) {
    std::unique_lock lock(m);
    ++entered;
    // Calls that have entered and not yet answered, this one included: with three entered and one
    // answered, two are inside.
    mostInside = std::max(mostInside, entered - answered);
    // The wait releases m, so other look-ups can enter and the test can read the counters. Nothing
    // sets open back to false, so a look-up after Open passes straight through.
    cv.wait(lock, [&] { return open; });
    ++answered;
    return answer;
}

void Gate::Open() {
    const std::lock_guard lock(m);
    open = true;
    cv.notify_all();
}

int Gate::Entered() {
    const std::lock_guard lock(m);
    return entered;
}

int Gate::Answered() {
    const std::lock_guard lock(m);
    return answered;
}

int Gate::MostInside() {
    const std::lock_guard lock(m);
    return mostInside;
}

std::shared_ptr<Gate> InstallGate(std::uint32_t answer) {
    auto gate = std::make_shared<Gate>();
    // The lambda holds its own reference, so the gate stays alive while the resolver is installed,
    // even if the test drops its pointer.
    ws::SetResolver([gate, answer](const std::string&) { return gate->Wait(answer); });
    return gate;
}

int Threads() {
    QDir tasks(QStringLiteral("/proc/self/task"));
    return int(tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

bool LoopTurns() {
    bool fired = false;
    QTimer::singleShot(10, [&] { fired = true; });
    const QDeadlineTimer deadline(loopback::kTimeoutMs);
    while (!fired && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return fired;
}

void ConnectLog::Attach(TClientSocket& c) {
    // The handlers keep the addresses of the log and the socket, so neither may move or go away
    // while events can still arrive.
    c.OnInfo = [this](TObject*, TInfoType code) { items << QString::number(int(code)); };
    c.OnOpen = [this, &c](TObject*, int sock) {
        items << (sock == c.Sock() ? QStringLiteral("open") : QStringLiteral("open:other"));
    };
    c.OnError = [this, &c](TObject* sender, const Exception& e) {
        items << (sender == &c ? QStringLiteral("error:") : QStringLiteral("error(other):")) +
                     ToQ(e.Message());
        conversion = dynamic_cast<const EConvertError*>(&e) != nullptr;
    };
}

QString ConnectLog::Text() const {
    return items.join(QLatin1Char(','));
}

std::unique_ptr<TClientSocket> StartAsync(ConnectLog& log, const AnsiString& address,
                                          std::uint16_t port) {
    auto c = std::make_unique<TClientSocket>(nullptr);
    c->Asynchronous = true;
    // Handlers go on before SetConnected, so an event raised inside that call is logged too.
    log.Attach(*c);
    c->Address = address;
    c->Port = std::to_string(port);
    c->SetConnected(true);
    return c;
}

SynDropper::SynDropper() : FListener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // With a backlog of 0 Linux still queues one completed connection, so normally the first
    // filler completes and the second does not.
    if (!loopback::BindLoopback(FListener.Get()) || ::listen(FListener.Get(), 0) != 0)
        return;
    FPort = loopback::LocalPort(FListener.Get());
    // Fill the queue until a connect no longer completes.
    for (int i = 0; i < 8; ++i) {
        loopback::Fd f(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!loopback::ConnectLoopback(f.Get(), FPort) && errno != EINPROGRESS)
            return;
        // The socket is non-blocking, so connect returns at once and this wait tells a finished
        // handshake from a dropped SYN.
        const bool completed = loopback::WaitFor(f.Get(), POLLOUT, 300);
        FFillers.push_back(std::move(f));
        if (!completed) {
            FFull = true;
            return;
        }
    }
}

namespace {

// A stream socket bound to the loopback address of family on port (0: any).
loopback::Fd BoundLoopback(int family, std::uint16_t port) {
    loopback::Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid())
        return fd;
    const ws::TAddress a = LoopbackAddress(family).WithPort(port);
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&a.Addr), a.Len) != 0)
        return loopback::Fd();
    return fd;
}

// EINPROGRESS counts as success, so the descriptor handed back may still be connecting; the caller
// owns it. A result of -1 means no socket or an immediate refusal.
int Connected(int family, std::uint16_t port) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const ws::TAddress a = LoopbackAddress(family).WithPort(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&a.Addr), a.Len) != 0 &&
        errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

ws::TAddress LoopbackAddress(int family) {
    if (family == AF_INET)
        return ws::AddressV4(htonl(INADDR_LOOPBACK));
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    ws::TAddress t;
    std::memcpy(&t.Addr, &a6, sizeof a6);
    t.Len = sizeof a6;
    return t;
}

TwoFamilies::TwoFamilies(int silentFamily, std::uint16_t livePort)
    : FLiveFamily(silentFamily == AF_INET ? AF_INET6 : AF_INET) {
    // With the port given, FLive is never set: the caller accepts on its own listener and Accept
    // has no socket to serve.
    if (livePort != 0) {
        FPort = livePort;
        FDropper = BoundLoopback(silentFamily, livePort);
        if (!FDropper.Valid() || ::listen(FDropper.Get(), 0) != 0)
            FMissing = QStringLiteral("the port is not free on the silent family's address");
        else if (!Fill(silentFamily))
            FMissing =
                QStringLiteral("the kernel here does not drop the SYNs of a full accept queue");
        return;
    }
    // The dropper takes an ephemeral port; the live listener needs the same one free in the
    // other family, which a few tries find.
    for (int attempt = 0; attempt < 20 && !FLive.Valid(); ++attempt) {
        FFillers.clear();
        // Port 0 makes the kernel pick, and LocalPort reads the pick back; if the other family
        // already uses it, the next round replaces the dropper and picks anew.
        FDropper = BoundLoopback(silentFamily, 0);
        if (!FDropper.Valid() || ::listen(FDropper.Get(), 0) != 0) {
            FMissing = QStringLiteral("no listener on the loopback address of the silent family");
            return;
        }
        FPort = loopback::LocalPort(FDropper.Get());
        FLive = BoundLoopback(FLiveFamily, FPort);
        // A failed listen must clear FLive too, or the loop would take the bound socket for a
        // working listener and stop.
        if (FLive.Valid() && ::listen(FLive.Get(), 64) != 0)
            FLive = loopback::Fd();
    }
    if (!FLive.Valid()) {
        FMissing = QStringLiteral("no port free on both ::1 and 127.0.0.1");
        return;
    }
    // Filling waits until the port is settled, since the fillers connect to FPort and the last one
    // costs the full 300 ms.
    if (!Fill(silentFamily))
        FMissing = QStringLiteral("the kernel here does not drop the SYNs of a full accept queue");
}

// Connects until a connect no longer completes: the queue is full, later SYNs are dropped.
bool TwoFamilies::Fill(int family) {
    for (int i = 0; i < 8; ++i) {
        loopback::Fd f(Connected(family, FPort));
        if (!f.Valid())
            return false;
        const bool completed = loopback::WaitFor(f.Get(), POLLOUT, 300);
        FFillers.push_back(std::move(f));
        if (!completed)
            return true;
    }
    return false;
}

loopback::Fd TwoFamilies::Accept(int timeoutMs) {
    // Waiting first keeps the blocking accept4 from hanging the test; a timeout gives an invalid
    // Fd.
    if (!loopback::WaitFor(FLive.Get(), POLLIN, timeoutMs))
        return loopback::Fd();
    return loopback::Fd(::accept4(FLive.Get(), nullptr, nullptr, SOCK_CLOEXEC));
}

TEnding Disconnect() {
    return [](std::unique_ptr<TClientSocket>& c, std::uint16_t) { c->Disconnect(); };
}

TEnding SetNotConnected() {
    return [](std::unique_ptr<TClientSocket>& c, std::uint16_t) { c->SetConnected(false); };
}

TEnding Destroy() {
    return [](std::unique_ptr<TClientSocket>& c, std::uint16_t) { c.reset(); };
}

TEnding ConnectAgain(bool toListener) {
    return [toListener](std::unique_ptr<TClientSocket>& c, std::uint16_t listener) {
        c->Address = "127.0.0.1";
        if (toListener)
            c->Port = std::to_string(listener);
        c->SetConnected(true);
    };
}

void TClientTest::init() {
    ws::WSASetLastError(0);
    FReported.clear();
    SetExceptionReporter([this](const AnsiString& m) { FReported << Q(m); });
}

void TClientTest::cleanup() {
    // Spin comes first, so that whatever it dispatches still meets the test's own resolver, thread
    // starter and reporter. The reporter holds this, so it must be off before the object goes.
    loopback::Spin();
    ws::SetThreadStarter(nullptr);
    ws::SetResolver(nullptr);
    SetExceptionReporter({});
}

} // namespace client_fixtures
