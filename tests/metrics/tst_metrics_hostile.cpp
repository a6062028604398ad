// Hostile clients at the metrics endpoint of a running headless watch: a thousand
// connections at once, a request head of a GiB sent as fast as it is read, a byte a second,
// and a client that never reads. The program's threads, descriptors and memory stay where
// they were, each such client is closed, and the watch answers ident queries on time
// throughout.

#include "support/http_get.h"
#include "support/loopback.h"
#include "support/sanitized.h"
#include "support/scripted_irc_server.h"
#include "watch_process.h"

#include <QElapsedTimer>
#include <QtTest>

#include <fcntl.h>
#include <vector>

using loopback::Fd;
using loopback::HttpGet;
using metrics_test::Child;
using metrics_test::ProcStatus;

namespace {

constexpr int kIdentDeadlineMs = 1000;

Fd NonBlocking(Fd S) {
    ::fcntl(S.Get(), F_SETFL, ::fcntl(S.Get(), F_GETFL) | O_NONBLOCK);
    return S;
}

// Connects without waiting; a connect still in progress counts.
Fd StartConnect(std::uint16_t Port, int RcvBuf = 0) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (RcvBuf > 0)
        ::setsockopt(s.Get(), SOL_SOCKET, SO_RCVBUF, &RcvBuf, sizeof RcvBuf);
    if (!s.Valid() || (!loopback::ConnectLoopback(s.Get(), Port) && errno != EINPROGRESS))
        return Fd();
    return s;
}

// Whether the peer has closed S (end of stream or a reset), without waiting.
bool ClosedByPeer(int S) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(S, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0)
            return true;
        if (n < 0)
            return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

int OpenFds(qint64 Pid) {
    return QDir(QStringLiteral("/proc/%1/fd").arg(Pid)).count() - 2;
}

} // namespace

class tst_MetricsHostile : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void thousandConnections();
    void hugeRequestHead();
    void byteASecond();
    void neverReads();
    void cleanupTestCase();

private:
    // An ident query answered right, within kIdentDeadlineMs.
    bool IdentOnTime();
    // The program's threads, descriptors and memory are where they were at the start, within
    // a few connections' worth.
    bool Bounded(QString& Why);
    qint64 Pid() { return m_watch.Process().processId(); }

    ScriptedIrcServer m_irc;
    QTemporaryDir m_home;
    Child m_watch;
    quint16 m_metrics = 0;
    quint16 m_ident = 0;
    long m_threads = 0;
    int m_fds = 0;
    long m_rssKb = 0;
    std::size_t m_scrapeSize = 0;
};

void tst_MetricsHostile::initTestCase() {
    m_ident = metrics_test::FreePort();
    m_metrics =
        metrics_test::StartWatch(m_watch, m_home, m_irc.port(), "0", QString::number(m_ident));
    QVERIFY2(m_metrics != 0, qPrintable(m_watch.Err()));
    QVERIFY(m_irc.waitForClient());
    QTRY_VERIFY_WITH_TIMEOUT(m_irc.receivedBytes().contains("LINKS\r\n"), 10000);
    m_irc.send(":hub.test 001 Metrik :Welcome\r\n");
    // 1,005 servers split: the scrape is as large as the series cap makes it.
    QList<QByteArray> names;
    for (int i = 0; i < 1005; ++i)
        names << "server-" + QByteArray::number(i) + ".a-long-network-name.example.net";
    m_irc.sendLinks("Metrik", names);
    QTRY_COMPARE_WITH_TIMEOUT(m_irc.receivedBytes().count("LINKS\r\n"), 2, 10000);
    m_irc.sendLinks("Metrik", {});
    std::string scrape;
    QTRY_VERIFY_WITH_TIMEOUT(
        (scrape = loopback::HttpBody(HttpGet(m_metrics, "/metrics")))
                .find("corvane_splits_open_without_series{network=\"127.0.0.1:" +
                      std::to_string(m_irc.port()) + "\",address=\"127.0.0.1:" +
                      std::to_string(m_irc.port()) + "\"} 5\n") != std::string::npos,
        10000);
    m_scrapeSize = scrape.size();
    QVERIFY(IdentOnTime());
    m_threads = ProcStatus(Pid(), "Threads");
    m_fds = OpenFds(Pid());
    m_rssKb = ProcStatus(Pid(), "VmRSS");
    qInfo("at rest: %ld threads, %d descriptors, %ld kB resident, a scrape of %zu bytes", m_threads,
          m_fds, m_rssKb, m_scrapeSize);
}

bool tst_MetricsHostile::IdentOnTime() {
    QElapsedTimer clock;
    clock.start();
    const Fd s = loopback::ConnectTo(m_ident);
    if (!s.Valid() || ::send(s.Get(), "6193, 23\r\n", 10, MSG_NOSIGNAL) != 10)
        return false;
    const std::string reply = "6193, 23 : USERID : UNIX : METRIK\r\n";
    const std::string got = loopback::ReadExactly(s.Get(), reply.size(), kIdentDeadlineMs);
    if (got != reply) {
        qWarning("ident answered '%s' after %lld ms", got.c_str(), clock.elapsed());
        return false;
    }
    return clock.elapsed() < kIdentDeadlineMs;
}

bool tst_MetricsHostile::Bounded(QString& Why) {
    const long threads = ProcStatus(Pid(), "Threads");
    const int fds = OpenFds(Pid());
    const long rss = ProcStatus(Pid(), "VmRSS");
    Why = QStringLiteral("%1 threads (%2 at rest), %3 descriptors (%4), %5 kB (%6)")
              .arg(threads)
              .arg(m_threads)
              .arg(fds)
              .arg(m_fds)
              .arg(rss)
              .arg(m_rssKb);
    // Connections held: those served, those taken to wait, the one accepted while the queue
    // is full, and a scrape of the test's.
    constexpr int kHeld = 2 + 4 + 1 + 1;
    // Under the sanitizer freed memory stays in its quarantine: the resident size tells nothing.
    return threads <= m_threads && fds <= m_fds + kHeld &&
           (kSanitized || rss <= m_rssKb + 16 * 1024);
}

void tst_MetricsHostile::thousandConnections() {
    std::vector<Fd> clients;
    for (int i = 0; i < 1000; ++i) {
        Fd c = StartConnect(m_metrics);
        QVERIFY2(c.Valid(), strerror(errno));
        clients.push_back(std::move(c));
    }
    QString why;
    for (int round = 0; round < 3; ++round) {
        QTest::qWait(1000);
        QVERIFY(IdentOnTime());
        QVERIFY2(Bounded(why), qPrintable(why));
    }
    qInfo("with 1,000 connections: %s", qPrintable(why));
    clients.clear();
    // Once they are gone, scrapes are answered again.
    QElapsedTimer clock;
    clock.start();
    QTRY_VERIFY_WITH_TIMEOUT(HttpGet(m_metrics, "/metrics", 1000).starts_with("HTTP/1.1 200"),
                             20000);
    qInfo("scraped again %lld ms after they closed", clock.elapsed());
}

void tst_MetricsHostile::hugeRequestHead() {
    Fd c = NonBlocking(loopback::ConnectTo(m_metrics));
    QVERIFY(c.Valid());
    const std::string head = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: ";
    QCOMPARE(::send(c.Get(), head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
    const std::string chunk(1 << 16, 'a');
    std::size_t sent = 0;
    bool closed = false;
    QElapsedTimer clock;
    clock.start();
    while (!closed && sent < (std::size_t(1) << 30) && clock.elapsed() < 30000) {
        if (!loopback::WaitFor(c.Get(), POLLOUT, 100)) {
            closed = ClosedByPeer(c.Get());
            continue;
        }
        const ssize_t n = ::send(c.Get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN)
            closed = true;
        else if (n > 0)
            sent += std::size_t(n);
    }
    qInfo("closed after %zu bytes of the head, in %lld ms", sent, clock.elapsed());
    QVERIFY2(closed, qPrintable(QString::number(sent)));
    // What the kernels' buffers take at most, not a GiB.
    QVERIFY(sent < 64u << 20);
    QVERIFY(IdentOnTime());
    QString why;
    QVERIFY2(Bounded(why), qPrintable(why));
}

void tst_MetricsHostile::byteASecond() {
    Fd c = NonBlocking(loopback::ConnectTo(m_metrics));
    QVERIFY(c.Valid());
    const std::string start = "GET /metrics HTTP/1.1\r\n";
    QCOMPARE(::send(c.Get(), start.data(), start.size(), MSG_NOSIGNAL), ssize_t(start.size()));
    QElapsedTimer clock;
    clock.start();
    bool closed = false;
    while (!closed && clock.elapsed() < 15000) {
        QTest::qWait(1000);
        closed = ClosedByPeer(c.Get()) || ::send(c.Get(), "X", 1, MSG_NOSIGNAL) != 1;
        QVERIFY(IdentOnTime());
    }
    qInfo("closed after %lld ms", clock.elapsed());
    QVERIFY(closed);
    // Its request time is up after two seconds, whatever trickles in.
    QVERIFY(clock.elapsed() <= 5000);
    QString why;
    QVERIFY2(Bounded(why), qPrintable(why));
}

void tst_MetricsHostile::neverReads() {
    // More of them than the endpoint serves and queues, each with a receive window of a KiB.
    std::vector<Fd> clients;
    const std::string request = "GET /metrics HTTP/1.0\r\n\r\n";
    for (int i = 0; i < 10; ++i) {
        Fd c = StartConnect(m_metrics, 1024);
        QVERIFY(c.Valid());
        QVERIFY(loopback::WaitFor(c.Get(), POLLOUT));
        QCOMPARE(::send(c.Get(), request.data(), request.size(), MSG_NOSIGNAL),
                 ssize_t(request.size()));
        clients.push_back(std::move(c));
    }
    // Meanwhile a scraper that reads is served, and the endpoint lets go of every one of them
    // while they are still connected and have read nothing.
    QElapsedTimer clock;
    clock.start();
    for (int round = 0; round < 3; ++round) {
        QTest::qWait(1000);
        QVERIFY(HttpGet(m_metrics, "/metrics", 1000).starts_with("HTTP/1.1 200"));
        QVERIFY(IdentOnTime());
    }
    QTRY_VERIFY_WITH_TIMEOUT(OpenFds(Pid()) <= m_fds, 5000);
    qInfo("the endpoint held the clients that never read for less than %lld ms", clock.elapsed());
    QString why;
    QVERIFY2(Bounded(why), qPrintable(why));
}

void tst_MetricsHostile::cleanupTestCase() {
    m_watch.Stop();
}

QTEST_GUILESS_MAIN(tst_MetricsHostile)
#include "tst_metrics_hostile.moc"
