#include "winsock.h"

#include "platform/report.h"
#include "tls.h"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace corvane::ws {

namespace {

thread_local int tLastError = 0;

// Records the failing call's errno at once: later calls clobber it.
int Fail(int e = errno) {
    tLastError = ErrorFromErrno(e);
    return SOCKET_ERROR;
}

// One registered socket: its registration, what the layer took from the kernel and has not
// yet handed out, and what the kernel has not yet taken.
struct Handle {
    int fd = -1;
    HWND wnd = 0;
    std::uint32_t msg = 0;
    long mask = 0;
    bool listening = false;

    std::uint32_t generation = 0; // tells this record from a later one of the same number
    std::uint32_t watched = 0;    // the events the set watches fd for; 0 when not in it

    std::string rx;
    THeld held; // the unread part of rx, and the owner's re-enabling of FD_READ and FD_ACCEPT
    bool inRead = false; // a batch of FD_READ notifications is being handed out
    bool eof = false;
    int eofError = 0; // the code of a reset; 0 for an orderly close
    bool closeDelivered = false;

    std::string tx;
    bool writePending = false; // FD_WRITE owed to the window

    // The TLS session the bytes go through; none for a plain socket.
    TTlsPtr tls;
    bool tlsWantsWrite = false; // a TLS read needs the socket writable first

    int pendingFd = -1; // a connection taken from the kernel, waiting for Accept
    sockaddr_storage pendingAddr{};
    int pendingError = 0;

    bool busy = false; // a notification of this socket is being handled
    bool scheduled = false;
    bool dead = false;

    std::size_t RxAvailable() const { return std::size_t(held.end - held.next); }
};

using HandlePtr = std::shared_ptr<Handle>;

std::unordered_map<int, HandlePtr>& Handles() {
    static std::unordered_map<int, HandlePtr> handles;
    return handles;
}

HandlePtr Find(int fd) {
    auto& hs = Handles();
    const auto it = hs.find(fd);
    return it == hs.end() ? nullptr : it->second;
}

// The receive path runs once per byte for readers that take one byte per notification:
// remember the last handle looked up, without touching reference counts.
Handle* gLastHandle = nullptr;

Handle* FindRaw(int fd) {
    if (gLastHandle && gLastHandle->fd == fd)
        return gLastHandle;
    auto& hs = Handles();
    const auto it = hs.find(fd);
    gLastHandle = it == hs.end() ? nullptr : it->second.get();
    return gLastHandle;
}

constexpr int kAcceptsPerWakeUp = 64;
constexpr int kEventsPerWakeUp = 64;

// One epoll set watches every registered socket, behind a single notifier: Qt's dispatcher
// polls each notifier it has at every wake-up, which thousands of idle connections make slow.
int gEpollFd = -1;
std::uint32_t gGeneration = 0;
constexpr std::uint32_t kWatchUnknown = ~0u; // matches no events a socket wants

// Kept open so that a connection can still be taken (and dropped) when descriptors run out.
int gSpareFd = -1;

void ReserveSpare() {
    if (gSpareFd < 0)
        gSpareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

class Target;

// What look-up threads share with the GUI thread. Never destroyed: a detached look-up may
// still run while the program ends.
// A look-up of one name and everyone who waits for its answer.
struct LookUpJob {
    std::string name;
    std::vector<TResolvedAll> waiters;
};

struct Shared {
    std::mutex mutex;
    Target* target = nullptr; // where results are posted; none once the application is gone
    std::shared_ptr<const TResolverAll> resolver; // the test seam
    // Look-ups by name, running or waiting for a thread; the waiting ones in order.
    std::unordered_map<std::string, std::shared_ptr<LookUpJob>> jobs;
    std::deque<std::shared_ptr<LookUpJob>> queue;
    int threads = 0;
    TThreadStarter starter; // the test seam
};

Shared& Workers() {
    static auto* shared = new Shared;
    return *shared;
}

void OnReady();
void ForgetWatches();

// The layer's long-lived object on the GUI thread: owner of the epoll set, and where worker
// threads post their results. It goes with the application; later posts are dropped.
class Target : public QObject {
public:
    explicit Target(QObject* parent) : QObject(parent) {
        const std::lock_guard lock(Workers().mutex);
        Workers().target = this;
    }
    ~Target() override {
        {
            const std::lock_guard lock(Workers().mutex);
            if (Workers().target == this)
                Workers().target = nullptr;
        }
        if (FNotifier) {
            delete FNotifier; // before its descriptor goes
            ::close(gEpollFd);
            gEpollFd = -1;
            ForgetWatches();
        }
    }

    bool Watching() {
        if (FNotifier)
            return true;
        const int fd = ::epoll_create1(EPOLL_CLOEXEC);
        if (fd < 0)
            return false;
        gEpollFd = fd;
        FNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        QObject::connect(FNotifier, &QSocketNotifier::activated, this,
                         [] { Guarded([] { OnReady(); }); });
        return true;
    }

private:
    QSocketNotifier* FNotifier = nullptr;
};

Target* Context() {
    static QPointer<Target> context;
    if (!context)
        context = new Target(QCoreApplication::instance());
    return context;
}

// From any thread: runs f on the GUI thread, or never when the layer's object is gone.
template <class F> void PostToLoop(F&& f) {
    const std::lock_guard lock(Workers().mutex);
    if (Workers().target)
        QMetaObject::invokeMethod(Workers().target, std::forward<F>(f), Qt::QueuedConnection);
}

std::vector<TAddress> LookUp(const std::string& name) {
    std::shared_ptr<const TResolverAll> seam;
    {
        const std::lock_guard lock(Workers().mutex);
        seam = Workers().resolver;
    }
    if (seam)
        return (*seam)(name);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &result);
    if (rc != 0 || !result) {
        tLastError = ErrorFromGai(rc, errno);
        return {};
    }
    std::vector<TAddress> out;
    for (const addrinfo* a = result; a; a = a->ai_next) {
        if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) ||
            a->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        TAddress t;
        std::memcpy(&t.Addr, a->ai_addr, a->ai_addrlen);
        t.Len = a->ai_addrlen;
        out.push_back(t);
    }
    ::freeaddrinfo(result);
    if (out.empty())
        tLastError = WSANO_DATA;
    return out;
}

// A literal address: IPv4 as inet_addr reads it (0.0.0.0 counts as none), or IPv6, also in
// brackets.
bool Literal(const std::string& name, std::vector<TAddress>& out, bool& isLiteral) {
    const in_addr_t dotted = ::inet_addr(name.c_str());
    if (dotted != INADDR_NONE) {
        isLiteral = true;
        if (dotted != 0)
            out.push_back(AddressV4(dotted));
        return true;
    }
    std::string text = name;
    if (text.size() > 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    sockaddr_in6 a6{};
    if (::inet_pton(AF_INET6, text.c_str(), &a6.sin6_addr) == 1) {
        isLiteral = true;
        a6.sin6_family = AF_INET6;
        TAddress t;
        std::memcpy(&t.Addr, &a6, sizeof a6);
        t.Len = sizeof a6;
        out.push_back(t);
        return true;
    }
    isLiteral = false;
    return false;
}

void Pump(const HandlePtr& h);
void Schedule(Handle* raw);

// Changes the set only when what fd is watched for changes.
void Watch(Handle* h, std::uint32_t events) {
    if (events == h->watched || gEpollFd < 0)
        return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = std::uint64_t(h->generation) << 32 | std::uint32_t(h->fd);
    int op = h->watched == 0 ? EPOLL_CTL_ADD : events == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
    for (;;) {
        if (::epoll_ctl(gEpollFd, op, h->fd, &ev) == 0 || (op == EPOLL_CTL_DEL && errno == ENOENT))
            break;
        // The kernel forgets a closed descriptor by itself; a number found registered belongs
        // to this record, as Socket() dropped any earlier one.
        if (op == EPOLL_CTL_MOD && errno == ENOENT)
            op = EPOLL_CTL_ADD;
        else if (op == EPOLL_CTL_ADD && errno == EEXIST)
            op = EPOLL_CTL_MOD;
        else
            return; // not a socket any more, or no room: the next change tries again
    }
    h->watched = events;
}

void UpdateNotifiers(Handle* h) {
    if (h->dead)
        return;
    bool wantRead = false;
    if (!h->busy && h->held.received) {
        if (h->listening)
            wantRead = (h->mask & FD_ACCEPT) && h->pendingFd < 0 && h->pendingError == 0;
        else
            wantRead = (h->mask & (FD_READ | FD_CLOSE)) && !h->eof && h->RxAvailable() == 0;
    }
    const bool wantWrite = !h->busy && (!h->tx.empty() || h->tlsWantsWrite);
    if (wantRead && h->tls && SSL_pending(h->tls.get()) > 0) {
        // Bytes the TLS session holds already: the kernel has nothing to wake us for.
        wantRead = false;
        Schedule(h);
    }
    Watch(h, (wantRead ? EPOLLIN : 0u) | (wantWrite ? EPOLLOUT : 0u));
}

void UpdateNotifiers(const HandlePtr& h) {
    UpdateNotifiers(h.get());
}

void Schedule(Handle* raw) {
    if (raw->scheduled || raw->dead)
        return;
    raw->scheduled = true;
    std::weak_ptr<Handle> weak = Find(raw->fd);
    QMetaObject::invokeMethod(
        Context(),
        [weak] {
            if (const HandlePtr p = weak.lock()) {
                p->scheduled = false;
                Pump(p);
            }
        },
        Qt::QueuedConnection);
}

void Schedule(const HandlePtr& h) {
    Schedule(h.get());
}

// Hands one notification to the window. The handler may close the socket or release the
// window; h keeps the record alive and dead tells what happened.
void Deliver(const HandlePtr& h, long event) {
    if (!(h->mask & event))
        return;
    h->busy = true;
    UpdateNotifiers(h);
    TMessage m;
    m.Msg = h->msg;
    m.WParam = static_cast<std::uintptr_t>(h->fd);
    m.LParam = event;
    SendMessage(h->wnd, m);
    h->busy = false;
    UpdateNotifiers(h);
}

// What the TLS session has decrypted, up to a chunk; the end of the stream as the plain
// socket's would be (an orderly close, a reset, or a failure of the session taken for one).
void FillFromTls(Handle* h) {
    h->tlsWantsWrite = false;
    char buf[kReceiveChunk];
    std::size_t got = 0;
    while (got < sizeof buf) {
        ERR_clear_error();
        errno = 0;
        const int n = SSL_read(h->tls.get(), buf + got, int(sizeof buf - got));
        if (n > 0) {
            got += std::size_t(n);
            continue;
        }
        const int e = SSL_get_error(h->tls.get(), n);
        if (e == SSL_ERROR_WANT_READ)
            break;
        if (e == SSL_ERROR_WANT_WRITE) {
            h->tlsWantsWrite = true;
            break;
        }
        // Anything else ends the session for good (OpenSSL allows no further I/O on it).
        const int saved = errno;
        h->eof = true;
        if (e == SSL_ERROR_SYSCALL && saved != 0)
            h->eofError = ErrorFromErrno(saved);
        else if (e == SSL_ERROR_SSL)
            h->eofError = WSAECONNABORTED;
        ERR_clear_error();
        break;
    }
    if (got > 0) {
        h->rx.assign(buf, got);
        h->held.next = h->rx.data();
        h->held.end = h->held.next + got;
    }
}

// A peer's bytes handed out leave no buffer behind: thousands of connections that each sent
// a burst once must not keep a burst's room each.
void ReleaseReceived(Handle* h) {
    if (h->RxAvailable() != 0)
        return;
    h->held.next = h->held.end = nullptr;
    std::string().swap(h->rx);
}

void FillFromKernel(Handle* h) {
    if (h->eof || h->RxAvailable() > 0)
        return;
    ReleaseReceived(h);
    if (h->tls)
        return FillFromTls(h);
    char buf[kReceiveChunk];
    for (;;) {
        const ssize_t n = ::recv(h->fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            h->rx.assign(buf, std::size_t(n));
            h->held.next = h->rx.data();
            h->held.end = h->held.next + n;
        } else if (n == 0) {
            h->eof = true;
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            h->eof = true;
            h->eofError = ErrorFromErrno(errno);
        }
        return;
    }
}

void TakeConnection(const HandlePtr& h) {
    if (h->pendingFd >= 0 || h->pendingError != 0)
        return;
    for (;;) {
        socklen_t len = sizeof h->pendingAddr;
        const int fd = ::accept4(h->fd, reinterpret_cast<sockaddr*>(&h->pendingAddr), &len,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            h->pendingFd = fd;
            return;
        }
        const int e = errno;
        if (e == EINTR)
            continue;
        if (e == EAGAIN || e == EWOULDBLOCK)
            return;
        if ((e == EMFILE || e == ENFILE) && gSpareFd >= 0) {
            // Out of descriptors: the connection would wait for ever and fail again at every
            // wake-up. Take it with the spare and drop it.
            ::close(gSpareFd);
            gSpareFd = -1;
            const int dropped = ::accept(h->fd, nullptr, nullptr);
            if (dropped >= 0)
                ::close(dropped);
            ReserveSpare();
            return;
        }
        if (e == ECONNABORTED || e == EPROTO)
            continue; // gone before we took it: nothing waits any more
        h->pendingError = e;
        return;
    }
}

// Writes what is queued through the TLS session; false when the connection failed.
void FlushTls(Handle* h) {
    while (!h->tx.empty()) {
        ERR_clear_error();
        const int n = SSL_write(h->tls.get(), h->tx.data(),
                                int(std::min<std::size_t>(h->tx.size(), 1 << 30)));
        if (n > 0) {
            h->tx.erase(0, std::size_t(n));
            continue;
        }
        const int e = SSL_get_error(h->tls.get(), n);
        if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ)
            return;
        ERR_clear_error();
        std::string().swap(h->tx); // the connection failed; the read side reports it
        return;
    }
    std::string().swap(h->tx); // its room goes back with the last byte
    h->writePending = true;
}

void Flush(Handle* h) {
    if (h->tls)
        return FlushTls(h);
    while (!h->tx.empty()) {
        const ssize_t n = ::send(h->fd, h->tx.data(), h->tx.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            h->tx.erase(0, std::size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        std::string().swap(h->tx); // the connection failed; the read side reports it
        return;
    }
    std::string().swap(h->tx); // its room goes back with the last byte
    h->writePending = true;
}

void Flush(const HandlePtr& h) {
    Flush(h.get());
}

void Pump(const HandlePtr& h) {
    if (h->dead || h->busy)
        return;
    if (h->listening) {
        // Drain what waits, a bounded number a wake-up: the backlog is short, and a client
        // whose connect finds it full waits a whole SYN retransmission (a second or more).
        for (int taken = 0; taken < kAcceptsPerWakeUp && h->held.received && !h->dead; ++taken) {
            TakeConnection(h);
            if (h->pendingFd < 0 && h->pendingError == 0)
                break;
            h->held.received = false;
            Deliver(h, FD_ACCEPT);
        }
        UpdateNotifiers(h);
        return;
    }

    if (!h->tx.empty())
        Flush(h);
    if (h->tlsWantsWrite)
        h->tlsWantsWrite = false; // writable now: the read below tries again
    if (h->writePending && h->tx.empty() && !h->eof) {
        h->writePending = false;
        Deliver(h, FD_WRITE);
        if (h->dead)
            return;
    }

    // One wake-up hands out what one receive brought, a byte per notification if the owner
    // wants it so; then the loop gets its turn again.
    bool ownerStopped = false;
    if (h->held.received) {
        FillFromKernel(h.get());
        if (h->RxAvailable() > 0 && (h->mask & FD_READ)) {
            // Quiet the notifiers once for the whole batch, not once per byte.
            h->busy = true;
            h->inRead = true;
            UpdateNotifiers(h);
            TMessage m;
            m.Msg = h->msg;
            m.WParam = static_cast<std::uintptr_t>(h->fd);
            m.LParam = FD_READ;
            while (h->RxAvailable() > 0) {
                if (!h->held.received) {
                    ownerStopped = true;
                    break;
                }
                h->held.received = false;
                m.Result = 0;
                if (!SendMessage(h->wnd, m) || h->dead)
                    break;
            }
            h->inRead = false;
            h->busy = false;
        }
        if (h->dead)
            return;
        ReleaseReceived(h.get());
    } else {
        ownerStopped = h->RxAvailable() > 0;
    }

    if (h->eof && !h->closeDelivered &&
        (h->RxAvailable() == 0 || ownerStopped || !(h->mask & FD_READ))) {
        h->closeDelivered = true;
        Deliver(h, FD_CLOSE);
        if (h->dead)
            return;
    }
    UpdateNotifiers(h);
}

// Level-triggered: what is not handled now is reported again at the next wake-up, and the
// kernel hands out ready sockets in turn when more than one batch is ready.
void OnReady() {
    epoll_event events[kEventsPerWakeUp];
    int n;
    do {
        n = ::epoll_wait(gEpollFd, events, kEventsPerWakeUp, 0);
    } while (n < 0 && errno == EINTR);
    for (int i = 0; i < n; ++i) {
        const int fd = int(std::uint32_t(events[i].data.u64));
        const auto generation = std::uint32_t(events[i].data.u64 >> 32);
        // A socket closed by an earlier one of this batch may have its number taken again; one
        // no longer watched waits for its owner, as a disabled notifier would.
        const HandlePtr h = Find(fd);
        if (h && h->generation == generation && h->watched != 0)
            Pump(h);
    }
}

void ForgetWatches() {
    for (auto& [fd, h] : Handles())
        h->watched = 0;
}

void Drop(const HandlePtr& h) {
    h->dead = true;
    // An owner in the middle of its reads sees nothing more held.
    h->held = THeld{};
    h->inRead = false;
    if (gLastHandle == h.get())
        gLastHandle = nullptr;
    Watch(h.get(), 0); // while fd is still this socket's
    h->tls.reset();    // nothing is sent: the close is abortive, as without TLS
    if (h->pendingFd >= 0) {
        ::close(h->pendingFd);
        h->pendingFd = -1;
    }
    Handles().erase(h->fd);
}

HandlePtr Register(int fd, HWND wnd, std::uint32_t msg, long mask, bool listening) {
    HandlePtr h = Find(fd);
    if (!h) {
        h = std::make_shared<Handle>();
        h->fd = fd;
        h->generation = ++gGeneration;
        Handles().emplace(fd, h);
    } else if (h->watched != 0) {
        // The number may have been closed and opened again behind the layer's back, which
        // the kernel's set forgets: ask it anew.
        h->watched = kWatchUnknown;
    }
    h->wnd = wnd;
    h->msg = msg;
    h->mask = mask;
    h->listening = listening;
    if (!listening && (mask & FD_WRITE))
        h->writePending = true; // a connected socket is writable at once
    Schedule(h);
    return h;
}

// The IPv4 record of a peer, also of one mapped into IPv6; an IPv6 peer leaves the family.
sockaddr_in AsV4(const sockaddr_storage& a) {
    sockaddr_in out{};
    if (a.ss_family == AF_INET) {
        std::memcpy(&out, &a, sizeof out);
    } else if (a.ss_family == AF_INET6) {
        const auto& a6 = reinterpret_cast<const sockaddr_in6&>(a);
        if (IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) {
            out.sin_family = AF_INET;
            out.sin_port = a6.sin6_port;
            std::memcpy(&out.sin_addr, a6.sin6_addr.s6_addr + 12, 4);
        } else {
            out.sin_family = AF_INET6;
        }
    }
    return out;
}

} // namespace

int ErrorFromErrno(int e) {
    switch (e) {
    case 0:
        return 0;
    case EINTR:
        return WSAEINTR;
    case EBADF:
        return WSAEBADF;
    case EACCES:
    case EPERM:
        return WSAEACCES;
    case EFAULT:
        return WSAEFAULT;
    case EINVAL:
        return WSAEINVAL;
    case EMFILE:
    case ENFILE:
        return WSAEMFILE;
    case EAGAIN:
        return WSAEWOULDBLOCK;
    case EINPROGRESS:
        return WSAEINPROGRESS;
    case EALREADY:
        return WSAEALREADY;
    case ENOTSOCK:
        return WSAENOTSOCK;
    case EDESTADDRREQ:
        return WSAEDESTADDRREQ;
    case EMSGSIZE:
        return WSAEMSGSIZE;
    case EPROTOTYPE:
        return WSAEPROTOTYPE;
    case ENOPROTOOPT:
        return WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
        return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT:
        return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP:
        return WSAEOPNOTSUPP;
    case EPFNOSUPPORT:
        return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT:
        return WSAEAFNOSUPPORT;
    case EADDRINUSE:
        return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
        return WSAEADDRNOTAVAIL;
    case ENETDOWN:
        return WSAENETDOWN;
    case ENETUNREACH:
        return WSAENETUNREACH;
    case ENETRESET:
        return WSAENETRESET;
    case ECONNABORTED:
        return WSAECONNABORTED;
    case ECONNRESET:
    case EPIPE:
        return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM:
        return WSAENOBUFS;
    case EISCONN:
        return WSAEISCONN;
    case ENOTCONN:
        return WSAENOTCONN;
    case ESHUTDOWN:
        return WSAESHUTDOWN;
    case ETOOMANYREFS:
        return WSAETOOMANYREFS;
    case ETIMEDOUT:
        return WSAETIMEDOUT;
    case ECONNREFUSED:
        return WSAECONNREFUSED;
    case ELOOP:
        return WSAELOOP;
    case ENAMETOOLONG:
        return WSAENAMETOOLONG;
    case EHOSTDOWN:
        return WSAEHOSTDOWN;
    case EHOSTUNREACH:
        return WSAEHOSTUNREACH;
    case ENOTEMPTY:
        return WSAENOTEMPTY;
    case EUSERS:
        return WSAEUSERS;
    case EDQUOT:
        return WSAEDQUOT;
    case ESTALE:
        return WSAESTALE;
    case EREMOTE:
        return WSAEREMOTE;
    default:
        return 20000 + e; // no counterpart: outside the table, so "Unknown error"
    }
}

int ErrorFromGai(int gai, int savedErrno) {
    switch (gai) {
    case 0:
        return 0;
    case EAI_NONAME:
        return WSAHOST_NOT_FOUND;
    case EAI_AGAIN:
        return WSATRY_AGAIN;
#ifdef EAI_NODATA
    case EAI_NODATA:
        return WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
        return WSANO_DATA;
#endif
    case EAI_MEMORY:
        return WSAENOBUFS;
    case EAI_SYSTEM:
        return ErrorFromErrno(savedErrno);
    default:
        return WSANO_RECOVERY;
    }
}

int WSAGetLastError() {
    return tLastError;
}
void WSASetLastError(int code) {
    tLastError = code;
}

int Socket() {
    return Socket(AF_INET);
}

int Socket(int family) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Fail();
    if (const HandlePtr stale = Find(fd))
        Drop(stale); // a number closed behind the layer's back: forget its old state
    return fd;
}

int WSAAsyncSelect(int sock, HWND wnd, std::uint32_t msg, long mask) {
    if (SetNonBlocking(sock, true) == SOCKET_ERROR)
        return SOCKET_ERROR;
    if (mask == 0) {
        if (const HandlePtr h = Find(sock))
            Drop(h);
        return 0;
    }
    int type = 0;
    socklen_t len = sizeof type;
    int accepting = 0;
    socklen_t alen = sizeof accepting;
    if (::getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &len) < 0 ||
        ::getsockopt(sock, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &alen) < 0)
        return Fail();
    if (!Context()->Watching())
        return Fail();
    if (accepting)
        ReserveSpare();
    Register(sock, wnd, msg, mask, accepting != 0);
    return 0;
}

int Connect(int sock, const sockaddr* addr, socklen_t len) {
    if (::connect(sock, addr, len) < 0)
        return Fail();
    return 0;
}

int SetNonBlocking(int sock, bool on) {
    const int flags = ::fcntl(sock, F_GETFL);
    if (flags < 0 || ::fcntl(sock, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) < 0)
        return Fail();
    return 0;
}

int ConnectResult(int sock) {
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &len) < 0)
        return Fail();
    return error != 0 ? Fail(error) : 0;
}

int Bind(int sock, const sockaddr_in& addr) {
    if (::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0)
        return Fail();
    return 0;
}

int Bind(int sock, const sockaddr* addr, socklen_t len) {
    if (::bind(sock, addr, len) < 0)
        return Fail();
    return 0;
}

int Listen(int sock, int backlog) {
    if (::listen(sock, backlog) < 0)
        return Fail();
    return 0;
}

int Accept(int sock, sockaddr_in* addr) {
    const HandlePtr h = Find(sock);
    if (!h || !h->listening) {
        // Not registered: the plain, possibly waiting, accept.
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        int fd;
        do {
            fd = ::accept4(sock, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0 && addr)
            *addr = AsV4(peer);
        return fd < 0 ? Fail() : fd;
    }
    h->held.received = true;
    if (!h->busy)
        Schedule(h);
    TakeConnection(h);
    if (h->pendingError != 0) {
        const int e = h->pendingError;
        h->pendingError = 0;
        return Fail(e);
    }
    if (h->pendingFd < 0)
        return Fail(EWOULDBLOCK);
    const int fd = h->pendingFd;
    h->pendingFd = -1;
    if (addr)
        *addr = AsV4(h->pendingAddr);
    if (const HandlePtr stale = Find(fd))
        Drop(stale);
    // Accepted sockets carry the registration of the socket that accepted them.
    Register(fd, h->wnd, h->msg, h->mask, false);
    return fd;
}

long Recv(int sock, void* buf, std::size_t len, int flags) {
    Handle* h = FindRaw(sock);
    if (h && !h->listening) {
        h->held.received = true;
        if (!h->busy)
            Schedule(h);
        if (h->tls && h->RxAvailable() == 0 && !h->eof)
            FillFromKernel(h);
        if (h->RxAvailable() > 0) {
            const std::size_t n = std::min(len, h->RxAvailable());
            std::memcpy(buf, h->held.next, n);
            h->held.next += n;
            return long(n);
        }
        if (h->eof) {
            if (h->eofError != 0) {
                tLastError = h->eofError;
                return SOCKET_ERROR;
            }
            return 0;
        }
        if (h->tls) {
            tLastError = WSAEWOULDBLOCK; // never the raw bytes of the session
            return SOCKET_ERROR;
        }
    }
    for (;;) {
        const ssize_t n = ::recv(sock, buf, len, flags);
        if (n >= 0)
            return long(n);
        if (errno != EINTR)
            return Fail();
    }
}

THeld* HeldInRead(int sock) {
    Handle* h = FindRaw(sock);
    return h && h->inRead ? &h->held : nullptr;
}

long Send(int sock, const void* data, std::size_t len) {
    Handle* h = FindRaw(sock);
    const char* p = static_cast<const char*>(data);
    if (h && !h->tx.empty()) {
        // Behind bytes still queued: keep the order, and drop a line whole rather than in part.
        if (h->tx.size() + len > kSendQueueLimit)
            return long(len);
        h->tx.append(p, len);
        return long(len);
    }
    if (h && h->tls) {
        const bool owed = h->writePending;
        h->tx.assign(p, len);
        FlushTls(h);
        if (h->tx.empty())
            h->writePending = owed; // sent at once: no FD_WRITE is owed for it
        UpdateNotifiers(h);
        return long(len);
    }
    std::size_t done = 0;
    while (done < len) {
        const int flags = MSG_NOSIGNAL | (h ? MSG_DONTWAIT : 0);
        const ssize_t n = ::send(sock, p + done, len - done, flags);
        if (n > 0) {
            done += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (h && n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            h->tx.assign(p + done, len - done);
            UpdateNotifiers(h);
            return long(len);
        }
        return Fail();
    }
    return long(len);
}

int Shutdown(int sock, int how) {
    return ::shutdown(sock, how) < 0 ? Fail() : 0;
}

int SetLingerAbortive(int sock) {
    // The platform's own record: two ints on Linux.
    const struct linger l { 1, 0 };
    return ::setsockopt(sock, SOL_SOCKET, SO_LINGER, &l, sizeof l) < 0 ? Fail() : 0;
}

int CloseSocket(int sock) {
    if (const HandlePtr h = Find(sock))
        Drop(h);
    return ::close(sock) < 0 ? Fail() : 0;
}

std::string PeerText(int sock) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) < 0) {
        Fail();
        return {};
    }
    char text[INET6_ADDRSTRLEN] = {};
    const sockaddr_in v4 = AsV4(peer);
    if (v4.sin_family == AF_INET)
        return ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text) ? text : "";
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(peer);
    return ::inet_ntop(AF_INET6, &a6.sin6_addr, text, sizeof text) ? text : "";
}

TAddress TAddress::WithPort(std::uint16_t port) const {
    TAddress out = *this;
    if (out.Family() == AF_INET)
        reinterpret_cast<sockaddr_in&>(out.Addr).sin_port = htons(port);
    else if (out.Family() == AF_INET6)
        reinterpret_cast<sockaddr_in6&>(out.Addr).sin6_port = htons(port);
    return out;
}

TAddress AddressV4(std::uint32_t ip) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip;
    TAddress t;
    std::memcpy(&t.Addr, &a, sizeof a);
    t.Len = sizeof a;
    return t;
}

std::vector<TAddress> ResolveAll(const std::string& name) {
    std::vector<TAddress> out;
    bool literal = false;
    if (Literal(name, out, literal))
        return out;
    return LookUp(name);
}

std::uint32_t ResolveName(const std::string& name) {
    const in_addr_t dotted = ::inet_addr(name.c_str());
    if (dotted != INADDR_NONE)
        return dotted;
    for (const TAddress& a : LookUp(name)) {
        if (a.Family() == AF_INET)
            return reinterpret_cast<const sockaddr_in&>(a.Addr).sin_addr.s_addr;
    }
    if (tLastError == 0)
        tLastError = WSANO_DATA;
    return 0;
}

void SetResolver(TResolverAll resolver) {
    auto seam = resolver ? std::make_shared<const TResolverAll>(std::move(resolver)) : nullptr;
    const std::lock_guard lock(Workers().mutex);
    Workers().resolver.swap(seam); // the old one goes outside the lock
}

void SetResolver(TResolver resolver) {
    if (!resolver)
        return SetResolver(nullptr);
    SetResolver(TResolverAll([resolver = std::move(resolver)](const std::string& name) {
        const std::uint32_t ip = resolver(name);
        return ip == 0 ? std::vector<TAddress>() : std::vector<TAddress>{AddressV4(ip)};
    }));
}

void SetResolver(std::nullptr_t) {
    SetResolver(TResolverAll());
}

namespace {

// A worker: runs look-ups from the queue until none waits, so a busy resolver keeps at most
// kLookUpThreads threads, however many attempts come and go.
void LookUpWorker(std::shared_ptr<LookUpJob> job) {
    for (;;) {
        tLastError = 0;
        const std::vector<TAddress> addresses = LookUp(job->name);
        const int error = addresses.empty() ? (tLastError != 0 ? tLastError : WSANO_DATA) : 0;
        std::unique_lock lock(Workers().mutex);
        Shared& w = Workers();
        // Taken out under the lock: a later ask for the name starts a look-up of its own.
        w.jobs.erase(job->name);
        std::vector<TResolvedAll> waiters = std::move(job->waiters);
        if (w.target) {
            QMetaObject::invokeMethod(
                w.target,
                [addresses, error, waiters = std::move(waiters)] {
                    for (const TResolvedAll& done : waiters)
                        done(addresses, error);
                },
                Qt::QueuedConnection);
        }
        if (w.queue.empty()) {
            --w.threads;
            return;
        }
        job = std::move(w.queue.front());
        w.queue.pop_front();
    }
}

void StartLookUps(std::unique_lock<std::mutex>& lock) {
    Shared& w = Workers();
    while (!w.queue.empty() && w.threads < kLookUpThreads) {
        std::shared_ptr<LookUpJob> job = std::move(w.queue.front());
        w.queue.pop_front();
        try {
            if (w.starter)
                w.starter([job] { LookUpWorker(job); });
            else
                std::thread(LookUpWorker, job).detach();
            ++w.threads;
        } catch (const std::system_error& e) {
            // No thread to be had: this attempt fails with that, and the loop never resolves.
            // With no worker left to take them, the waiting ones fail the same way.
            std::vector<std::shared_ptr<LookUpJob>> failed{std::move(job)};
            if (w.threads == 0) {
                for (auto& waiting : w.queue)
                    failed.push_back(std::move(waiting));
                w.queue.clear();
            }
            for (const auto& f : failed)
                w.jobs.erase(f->name);
            const int error = ErrorFromErrno(e.code().value());
            lock.unlock();
            for (const auto& f : failed) {
                for (TResolvedAll& done : f->waiters)
                    PostToLoop([error, done = std::move(done)] { done({}, error); });
            }
            lock.lock();
            return;
        }
    }
}

} // namespace

void ResolveAllAsync(const std::string& name, TResolvedAll done) {
    Context(); // created here, on the GUI thread, before a worker posts to it
    std::vector<TAddress> literal;
    bool isLiteral = false;
    if (Literal(name, literal, isLiteral)) {
        // 0.0.0.0 is no address: not resolved, as the synchronous look-up says, with no error.
        PostToLoop([literal, done = std::move(done)] { done(literal, 0); });
        return;
    }
    // Threads of our own rather than getaddrinfo_a: gai_cancel cannot stop a look-up that has
    // begun, and getaddrinfo_a reports by a signal or on a thread of its own anyway. The
    // threads hold only their copies; an abandoned look-up runs to its end and its answer is
    // dropped.
    std::unique_lock lock(Workers().mutex);
    Shared& w = Workers();
    if (const auto it = w.jobs.find(name); it != w.jobs.end()) {
        it->second->waiters.push_back(std::move(done));
        return;
    }
    auto job = std::make_shared<LookUpJob>();
    job->name = name;
    job->waiters.push_back(std::move(done));
    w.jobs.emplace(name, job);
    w.queue.push_back(std::move(job));
    StartLookUps(lock);
}

void SetThreadStarter(TThreadStarter starter) {
    const std::lock_guard lock(Workers().mutex);
    Workers().starter = std::move(starter);
}

int LookUpThreads() {
    const std::lock_guard lock(Workers().mutex);
    return Workers().threads;
}

int GetHostName(std::string& name) {
    char buf[256] = {};
    if (::gethostname(buf, 255) < 0)
        return Fail();
    name = buf;
    return 0;
}

bool WSAIsBlocking() {
    return false;
} // no blocking hook on POSIX

std::size_t QueuedBytes(int sock) {
    const HandlePtr h = Find(sock);
    return h ? h->tx.size() : 0;
}

bool HasUnread(int sock) {
    if (const HandlePtr h = Find(sock); h && h->RxAvailable() > 0)
        return true;
    int n = 0;
    return ::ioctl(sock, FIONREAD, &n) == 0 && n > 0;
}

std::size_t RegisteredCount() {
    return Handles().size();
}

void AttachTls(int sock, SSL* ssl) {
    TTlsPtr owned(ssl);
    if (const HandlePtr h = Find(sock)) {
        h->tls = std::move(owned);
        UpdateNotifiers(h);
        Schedule(h);
    }
}

} // namespace corvane::ws
