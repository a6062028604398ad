// The event loop of the layer: one epoll set behind one Qt notifier watches every registered
// socket, takes what the kernel has for it and hands it out to its window as notifications,
// one at a time and never into a handler of the same socket.

#include "event_loop.h"

#include "eintr.h"
#include "handle.h"
#include "platform/report.h"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <unordered_map>

namespace corvane::ws {

namespace {

std::unordered_map<int, HandlePtr>& Handles() {
    static std::unordered_map<int, HandlePtr> handles;
    return handles;
}

// The receive path runs once per byte for readers that take one byte per notification:
// remember the last handle looked up, without touching reference counts.
Handle* gLastHandle = nullptr;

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

// Where threads post work for the loop; none once the application is gone.
std::mutex gPostMutex;
Target* gPostTarget = nullptr;

void OnReady();
void ForgetWatches();
void Pump(const HandlePtr& h);
void Schedule(Handle* raw);
HandlePtr Register(int fd, HWND wnd, std::uint32_t msg, long mask, bool listening);

// The layer's long-lived object on the GUI thread: owner of the epoll set, and where worker
// threads post their results. It goes with the application; later posts are dropped.
class Target : public QObject {
public:
    explicit Target(QObject* parent) : QObject(parent) {
        const std::lock_guard lock(gPostMutex);
        gPostTarget = this;
    }
    ~Target() override {
        {
            const std::lock_guard lock(gPostMutex);
            if (gPostTarget == this)
                gPostTarget = nullptr;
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

// The message that tells the window of an event of the socket.
TMessage Notification(const Handle& h, long event) {
    TMessage m;
    m.Msg = h.msg;
    m.WParam = static_cast<std::uintptr_t>(h.fd);
    m.LParam = event;
    return m;
}

// Hands one notification to the window. The handler may close the socket or release the
// window; h keeps the record alive and dead tells what happened.
void Deliver(const HandlePtr& h, long event) {
    if (!(h->mask & event))
        return;
    h->busy = true;
    UpdateNotifiers(h);
    TMessage m = Notification(*h, event);
    SendMessage(h->wnd, m);
    h->busy = false;
    UpdateNotifiers(h);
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
    const ssize_t n = sys::Recv(h->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
        h->rx.assign(buf, std::size_t(n));
        h->held.next = h->rx.data();
        h->held.end = h->held.next + n;
    } else if (n == 0) {
        h->eof = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        h->eof = true;
        h->eofError = ErrorFromErrno(errno);
    }
}

void TakeConnection(const HandlePtr& h) {
    if (h->pendingFd >= 0 || h->pendingError != 0)
        return;
    for (;;) {
        socklen_t len = sizeof h->pendingAddr;
        const int fd = sys::Accept(h->fd, reinterpret_cast<sockaddr*>(&h->pendingAddr), &len,
                                   SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            h->pendingFd = fd;
            return;
        }
        const int e = errno;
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

    // The held-bytes rule (ws::THeld): what one receive brought, then the loop's turn again.
    bool ownerStopped = false;
    if (h->held.received) {
        FillFromKernel(h.get());
        if (h->RxAvailable() > 0 && (h->mask & FD_READ)) {
            // Quiet the notifiers once for the whole batch, not once per byte.
            h->busy = true;
            h->inRead = true;
            UpdateNotifiers(h);
            TMessage m = Notification(*h, FD_READ);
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
    const int n = sys::EpollWait(gEpollFd, events, kEventsPerWakeUp, 0);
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

} // namespace

void PostToLoop(std::function<void()> f) {
    const std::lock_guard lock(gPostMutex);
    if (gPostTarget)
        QMetaObject::invokeMethod(gPostTarget, std::move(f), Qt::QueuedConnection);
}

void PrepareLoop() {
    Context();
}

HandlePtr Find(int fd) {
    auto& hs = Handles();
    const auto it = hs.find(fd);
    return it == hs.end() ? nullptr : it->second;
}

Handle* FindRaw(int fd) {
    if (gLastHandle && gLastHandle->fd == fd)
        return gLastHandle;
    auto& hs = Handles();
    const auto it = hs.find(fd);
    gLastHandle = it == hs.end() ? nullptr : it->second.get();
    return gLastHandle;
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
    if (wantRead && h->tls && TlsPending(h->tls.get()) > 0) {
        // Bytes the TLS session holds already: the kernel has nothing to wake us for.
        wantRead = false;
        Schedule(h);
    }
    Watch(h, (wantRead ? EPOLLIN : 0u) | (wantWrite ? EPOLLOUT : 0u));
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

int Accept(int sock, sockaddr_in* addr) {
    const HandlePtr h = Find(sock);
    if (!h || !h->listening) {
        // Not registered: the plain, possibly waiting, accept.
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        const int fd = sys::Accept(sock, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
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
                WSASetLastError(h->eofError);
                return SOCKET_ERROR;
            }
            return 0;
        }
        if (h->tls) {
            WSASetLastError(WSAEWOULDBLOCK); // never the raw bytes of the session
            return SOCKET_ERROR;
        }
    }
    const ssize_t n = sys::Recv(sock, buf, len, flags);
    return n >= 0 ? long(n) : Fail();
}

THeld* HeldInRead(int sock) {
    Handle* h = FindRaw(sock);
    return h && h->inRead ? &h->held : nullptr;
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

std::string TlsFailure(int sock) {
    const HandlePtr h = Find(sock);
    return h ? h->tlsFailure : std::string();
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
