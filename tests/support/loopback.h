#pragma once
// Peers on 127.0.0.1 for the socket tests that wait through Qt's clock and event loop, and
// small probes of the process: open descriptors, what the layer watches, TCP states. Every
// wait is bounded.

#include "support/loopback_posix.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <dirent.h>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace loopback {

constexpr int kTimeoutMs = 5000;

inline bool WaitFor(int fd, short events, int timeoutMs = kTimeoutMs) {
    pollfd p{fd, events, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

// A listening socket on 127.0.0.1 with an ephemeral port. A receive buffer size given here
// is inherited by the connections it accepts.
class Listener {
public:
    explicit Listener(int rcvbuf = 0) : FSock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (rcvbuf > 0)
            ::setsockopt(FSock.Get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        if (BindLoopback(FSock.Get()))
            ::listen(FSock.Get(), 64);
        FPort = LocalPort(FSock.Get());
    }
    std::uint16_t Port() const { return FPort; }
    int Get() const { return FSock.Get(); }
    // Whether a connection waits, without waiting for one.
    bool Pending() const { return WaitFor(FSock.Get(), POLLIN, 0); }
    Fd Accept(int timeoutMs = kTimeoutMs) {
        if (!WaitFor(FSock.Get(), POLLIN, timeoutMs))
            return Fd();
        return Fd(::accept4(FSock.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    }

private:
    Fd FSock;
    std::uint16_t FPort = 0;
};

// A port that refuses connections: bound, never listening, held while the object lives.
class RefusingPort {
public:
    RefusingPort() : FSock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        BindLoopback(FSock.Get());
        FPort = LocalPort(FSock.Get());
    }
    std::uint16_t Port() const { return FPort; }

private:
    Fd FSock;
    std::uint16_t FPort = 0;
};

// Reads exactly n bytes, or what came before the deadline, the peer's close or an error.
inline std::string ReadExactly(int fd, std::size_t n, int timeoutMs = kTimeoutMs) {
    std::string out;
    const QDeadlineTimer deadline(timeoutMs);
    char buf[4096];
    while (out.size() < n && WaitFor(fd, POLLIN, int(deadline.remainingTime()))) {
        const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0)
            break;
        out.append(buf, std::size_t(got));
    }
    return out;
}

// Sends all of data while the event loop runs, so a reader on this thread can keep up.
inline bool SendPumping(int fd, const std::string& data, int timeoutMs = kTimeoutMs) {
    std::size_t done = 0;
    const QDeadlineTimer deadline(timeoutMs);
    while (done < data.size() && !deadline.hasExpired()) {
        const ssize_t n =
            ::send(fd, data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0)
            done += std::size_t(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        QCoreApplication::processEvents();
    }
    return done == data.size();
}

// Bytes the kernel holds for fd and nobody has read yet.
inline int KernelUnread(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) < 0 ? -1 : n;
}

// Sets SO_LINGER 0 and closes: the peer sees a reset.
inline void ResetAndClose(Fd& fd) {
    const struct linger l { 1, 0 };
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    fd.Reset();
}

inline int OpenDescriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d))
            ++n;
        ::closedir(d);
    }
    return n;
}

// Several rounds of the event loop: enough for anything already due to be dispatched.
inline void Spin(int rounds = 20) {
    for (int i = 0; i < rounds; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Whether an epoll set of this process watches fd for any of events, as the kernel lists it
// in the set's /proc/self/fdinfo entry.
inline bool InEpollSet(int fd, unsigned events) {
    bool found = false;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d)
        return false;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        char target[64] = {};
        if (::readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1) < 0 ||
            std::string(target) != "anon_inode:[eventpoll]")
            continue;
        QFile info(QString::fromStdString("/proc/self/fdinfo/" + name));
        if (!info.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : info.readAll().split('\n')) {
            // "tfd:        7 events:       19 data: ..."
            const QList<QByteArray> cols = line.simplified().split(' ');
            if (cols.size() >= 4 && cols[0] == "tfd:" && cols[1].toInt() == fd &&
                (cols[3].toUInt(nullptr, 16) & events) != 0)
                found = true;
        }
    }
    ::closedir(d);
    return found;
}

// Whether the layer watches fd for that type now: in its epoll set, or by a notifier of its
// own (a connect under way).
inline bool Watched(int fd, QSocketNotifier::Type type) {
    if (InEpollSet(fd, type == QSocketNotifier::Read ? EPOLLIN : EPOLLOUT))
        return true;
    const auto all = QCoreApplication::instance()->findChildren<QSocketNotifier*>();
    for (const QSocketNotifier* n : all) {
        if (n->socket() == fd && n->type() == type && n->isEnabled())
            return true;
    }
    return false;
}

// The TCP states (hex, as the kernel lists them: "01" established, "06" TIME_WAIT) of the
// connections from 127.0.0.1:local to 127.0.0.1:remote.
inline QList<QByteArray> TcpStatesIn(const QString& file, const QByteArray& local,
                                     const QByteArray& remote);

inline QList<QByteArray> TcpStates(std::uint16_t local, std::uint16_t remote) {
    QList<QByteArray> states;
    // IPv4 sockets, and those of a dual-stack socket, where 127.0.0.1 is mapped into IPv6.
    for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        const QByteArray host =
            file[13] == '6' ? QByteArray("0000000000000000FFFF00000100007F") : "0100007F";
        auto end = [&](std::uint16_t port) {
            return host + ':' + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
        };
        states += TcpStatesIn(QString::fromLatin1(file), end(local), end(remote));
    }
    return states;
}

inline QList<QByteArray> TcpStatesIn(const QString& file, const QByteArray& local,
                                     const QByteArray& remote) {
    QList<QByteArray> states;
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return states;
    auto end = [](const QByteArray& e) { return e; };
    // A file of /proc has no size: read it to its end rather than asking for atEnd(). While
    // other processes open and close sockets, the kernel may hand out a line twice; the
    // socket's inode (column 10) tells one socket from another.
    const QList<QByteArray> lines = f.readAll().split('\n');
    QList<QByteArray> inodes;
    for (const QByteArray& line : lines) {
        const QList<QByteArray> cols = line.simplified().split(' ');
        if (cols.size() > 9 && cols[1] == end(local) && cols[2] == end(remote) &&
            !inodes.contains(cols[9])) {
            inodes << cols[9];
            states << cols[3];
        }
    }
    return states;
}

} // namespace loopback
