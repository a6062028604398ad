#include "output_queue.h"

#include "platform/report.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <climits>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane {

TOutputQueue::TOutputQueue(int Fd, TNotice Notice) : FFd(Fd), FNotice(std::move(Notice)) {
    struct stat st {};
    if (::fstat(Fd, &st) == 0 && S_ISREG(st.st_mode))
        FKind = TKind::File;
    else if (S_ISSOCK(st.st_mode))
        FKind = TKind::Socket;
    else
        FKind = TKind::Other;
}

TOutputQueue::~TOutputQueue() {
    Drain(500);
}

bool TOutputQueue::Append(const AnsiString& Line) {
    if (FGone)
        return false;
    if (FDropped > 0) {
        const AnsiString notice = FNotice ? FNotice(FDropped) : AnsiString();
        if (Queued() + notice.size() + Line.size() > kLimit) {
            ++FDropped;
            return false;
        }
        FBytes += notice;
        FDropped = 0;
    } else if (Queued() + Line.size() > kLimit) {
        ++FDropped;
        return false;
    }
    FBytes += Line;
    // Many lines in one turn of the loop: what the reader can take goes now, so that only a
    // reader that is behind loses lines.
    if (Queued() >= kLimit / 2)
        Flush();
    Schedule();
    return true;
}

void TOutputQueue::Schedule() {
    if (Queued() == 0 || !QCoreApplication::instance() || (FWritable && FWritable->isEnabled()))
        return;
    if (!FTimer) {
        FTimer = std::make_unique<QTimer>();
        FTimer->setSingleShot(true);
        FTimer->setInterval(0);
        QObject::connect(FTimer.get(), &QTimer::timeout, FTimer.get(),
                         [this] { Guarded([this] { Flush(); }); });
    }
    if (!FTimer->isActive())
        FTimer->start();
}

long TOutputQueue::WriteSome() {
    const char* data = FBytes.data() + FSent;
    const std::size_t left = FBytes.size() - FSent;
    ssize_t n;
    switch (FKind) {
    case TKind::File:
        n = ::write(FFd, data, left);
        break;
    case TKind::Socket:
        n = ::send(FFd, data, left, MSG_DONTWAIT | MSG_NOSIGNAL);
        break;
    default: {
        // A pipe or a terminal with room takes PIPE_BUF bytes without blocking.
        pollfd p{FFd, POLLOUT, 0};
        if (::poll(&p, 1, 0) != 1)
            return 0;
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL))
            return -1;
        std::size_t size = std::min<std::size_t>(left, PIPE_BUF);
        // Whole lines where they fit: a write of at most PIPE_BUF bytes to a pipe is never
        // mixed with another's, so when standard error is the same pipe (2>&1, the journal)
        // its lines cannot land inside one of ours.
        if (size < left) {
            const std::size_t nl = std::string_view(data, size).rfind('\n');
            if (nl != std::string_view::npos)
                size = nl + 1;
        }
        n = ::write(FFd, data, size);
        break;
    }
    }
    if (n >= 0)
        return long(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return 0;
    return -1;
}

void TOutputQueue::Flush() {
    while (!FGone && FSent < FBytes.size()) {
        const long n = WriteSome();
        if (n < 0) {
            FGone = true; // nobody reads any more; the watch goes on
            break;
        }
        if (n == 0) {
            // The reader is behind: come back when it has read.
            if (!FWritable && QCoreApplication::instance()) {
                FWritable = std::make_unique<QSocketNotifier>(FFd, QSocketNotifier::Write);
                QObject::connect(FWritable.get(), &QSocketNotifier::activated, FWritable.get(),
                                 [this] {
                                     Guarded([this] {
                                         FWritable->setEnabled(false);
                                         Flush();
                                     });
                                 });
            }
            if (FWritable)
                FWritable->setEnabled(true);
            // What went out is let go of, not only once all has.
            if (FSent >= kLimit / 4) {
                FBytes.erase(0, FSent);
                FSent = 0;
            }
            return;
        }
        FSent += std::size_t(n);
    }
    // Emptied: the queue gives its room back.
    AnsiString().swap(FBytes);
    FSent = 0;
}

void TOutputQueue::Drain(int TimeoutMs) {
    const QDeadlineTimer deadline(TimeoutMs);
    while (!FGone && Queued() > 0) {
        Flush();
        if (Queued() == 0 || FGone || deadline.hasExpired())
            break;
        pollfd p{FFd, POLLOUT, 0};
        ::poll(&p, 1, int(std::max<qint64>(1, deadline.remainingTime())));
    }
}

} // namespace corvane
