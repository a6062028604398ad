// The ident server against real loopback clients. The server runs on the test's thread, so
// every wait goes through the event loop (QTRY_*), and clients read without blocking.

#include "ident/uIdentd.h"
#include "net/socket.h"
#include "platform/report.h"
#include "support/loopback.h"

#include <QtTest>
#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace corvane;

namespace {

// A port that nothing listens on at the moment.
std::uint16_t FreePort() {
    const loopback::Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    loopback::BindLoopback(fd.Get());
    return loopback::LocalPort(fd.Get());
}

// One loopback client of the ident port.
class Client {
public:
    Client() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    explicit Client(std::uint16_t port) : Client() { connectTo(port); }
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Blocking: on loopback the kernel completes it without the server's help, as long as
    // the backlog has room.
    bool connectTo(std::uint16_t port) {
        if (!loopback::ConnectLoopback(fd, port)) {
            error = errno;
            return false;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        return true;
    }

    // All of bytes, waiting (through the event loop) while the socket's buffer is full.
    bool send(const QByteArray& bytes) {
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.constData() + done, std::size_t(bytes.size() - done),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += n;
            } else if (errno == EAGAIN) {
                if (!QTest::qWaitFor([this] { return writable(); }, 5000))
                    return false;
            } else if (errno != EINTR) {
                return false;
            }
        }
        return true;
    }

    // Everything received so far.
    const QByteArray& received() {
        drain();
        return data;
    }
    bool closedByPeer() {
        drain();
        return peerClosed;
    }
    // An orderly close, or a reset when abortive.
    void close(bool abortive = false) {
        if (fd < 0)
            return;
        if (abortive) {
            const linger l{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        ::close(fd);
        fd = -1;
    }

    int fd;
    int error = 0;

private:
    bool writable() const {
        pollfd p{fd, POLLOUT, 0};
        return ::poll(&p, 1, 0) == 1;
    }

    void drain() {
        char buf[4096];
        while (fd >= 0 && !peerClosed) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                data.append(buf, n);
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                peerClosed = true;
            } else if (errno == EAGAIN) {
                return;
            }
        }
    }

    QByteArray data;
    bool peerClosed = false;
};

// Every send(2) of the process, with its descriptor: the server's replies are checked call by
// call.
std::vector<std::pair<int, QByteArray>> gSends;

QByteArrayList SendsOn(int fd) {
    QByteArrayList out;
    for (const auto& [sock, bytes] : gSends)
        if (sock == fd)
            out << bytes;
    return out;
}

struct Request {
    QByteArray portPair, ip, reply;
    bool replyAlreadySent = false;
};

} // namespace

extern "C" ssize_t send(int fd, const void* buf, size_t len, int flags) {
    using Send = ssize_t (*)(int, const void*, size_t, int);
    static const Send real = reinterpret_cast<Send>(::dlsym(RTLD_NEXT, "send"));
    const ssize_t n = real(fd, buf, len, flags);
    if (n > 0)
        gSends.emplace_back(fd, QByteArray(static_cast<const char*>(buf), n));
    return n;
}

class tst_Identd : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TIdentd> identd;
    std::vector<Request> requests;
    QStringList reported;
    // The client whose socket the request handler peeks at, to see whether the reply is out.
    Client* watched = nullptr;

    std::uint16_t listeningPort() const { return loopback::LocalPort(identd->Socket()->Sock()); }

    std::size_t sessions() const { return identd->Sessions().size(); }

    static QByteArray lineOf(TSession* s) { return QByteArray::fromStdString(s->Line); }

    void startServer(const char* system = "UNIX", const char* user = "alice") {
        identd = std::make_unique<TIdentd>(nullptr);
        identd->System = system;
        identd->UserID = user;
        identd->OnRequest = [this](const AnsiString& PortPair, const AnsiString& IP,
                                   const AnsiString& Reply) {
            Request r{QByteArray::fromStdString(PortPair), QByteArray::fromStdString(IP),
                      QByteArray::fromStdString(Reply)};
            if (watched) {
                char buf[4096];
                r.replyAlreadySent =
                    ::recv(watched->fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT) > 0;
            }
            requests.push_back(r);
        };
        identd->SetPort(0); // an ephemeral port
        identd->SetEnabled(true);
        QVERIFY(identd->Enabled());
        QVERIFY(listeningPort() != 0);
    }

private slots:
    void initTestCase() {
        SetExceptionReporter([this](const AnsiString& m) { reported << ToQ(m); });
    }
    void cleanupTestCase() { SetExceptionReporter({}); }

    void init() {
        gSends.clear();
        requests.clear();
        reported.clear();
        watched = nullptr;
        startServer();
    }

    void cleanup() {
        identd.reset();
        QVERIFY2(reported.isEmpty(), qPrintable(reported.join(QLatin1Char('|'))));
    }

    void replies_data() {
        QTest::addColumn<QByteArray>("system");
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<QByteArrayList>("lines"); // the request lines as reported
        QTest::addColumn<QByteArray>("reply");

        QTest::newRow("comma space")
            << QByteArray("UNIX") << QByteArray("alice") << QByteArray("42930, 16670\r\n")
            << QByteArrayList{"42930, 16670"}
            << QByteArray("42930, 16670 : USERID : UNIX : ALICE\r\n");
        QTest::newRow("no space") << QByteArray("UNIX") << QByteArray("alice")
                                  << QByteArray("46916,16680\r\n") << QByteArrayList{"46916,16680"}
                                  << QByteArray("46916,16680 : USERID : UNIX : ALICE\r\n");
        QTest::newRow("spaces both sides")
            << QByteArray("UNIX") << QByteArray("alice") << QByteArray("60888 , 16660\r\n")
            << QByteArrayList{"60888 , 16660"}
            << QByteArray("60888 , 16660 : USERID : UNIX : ALICE\r\n");
        QTest::newRow("LF only") << QByteArray("UNIX") << QByteArray("alice")
                                 << QByteArray("6193, 23\n") << QByteArrayList{"6193, 23"}
                                 << QByteArray("6193, 23 : USERID : UNIX : ALICE\r\n");
        QTest::newRow("CR inside and alone")
            << QByteArray("UNIX") << QByteArray("alice") << QByteArray("61\r93,\r 23\r1\r\n")
            << QByteArrayList{"6193, 231"} << QByteArray("6193, 231 : USERID : UNIX : ALICE\r\n");
        QTest::newRow("empty line")
            << QByteArray("UNIX") << QByteArray("alice") << QByteArray("\r\n") << QByteArrayList{""}
            << QByteArray(" : USERID : UNIX : ALICE\r\n");
        QTest::newRow("lower-case names, other bytes kept")
            << QByteArray("unix") << QByteArray("bob_z-9\xe9[a]") << QByteArray("1, 2\r\n")
            << QByteArrayList{"1, 2"} << QByteArray("1, 2 : USERID : UNIX : BOB_Z-9\xe9[A]\r\n");
        QTest::newRow("empty UserID")
            << QByteArray("UNIX") << QByteArray("") << QByteArray("6193, 23\r\n")
            << QByteArrayList{"6193, 23"} << QByteArray("6193, 23 : USERID : UNIX : \r\n");
        QTest::newRow("two lines in one segment")
            << QByteArray("UNIX") << QByteArray("alice") << QByteArray("1, 2\r\n3 , 4\n")
            << QByteArrayList{"1, 2", "3 , 4"}
            << QByteArray("1, 2 : USERID : UNIX : ALICE\r\n3 , 4 : USERID : UNIX : ALICE\r\n");
        QTest::newRow("request content not checked")
            << QByteArray("UNIX") << QByteArray("alice") << QByteArray("hello\t\x01world\n")
            << QByteArrayList{"hello\t\x01world"}
            << QByteArray("hello\t\x01world : USERID : UNIX : ALICE\r\n");
    }

    void replies() {
        QFETCH(QByteArray, system);
        QFETCH(QByteArray, user);
        QFETCH(QByteArray, sent);
        QFETCH(QByteArrayList, lines);
        QFETCH(QByteArray, reply);
        identd->System = system.toStdString();
        identd->UserID = user.toStdString();

        Client c(listeningPort());
        QVERIFY(c.send(sent));
        QTRY_COMPARE(c.received(), reply);
        // Each reply line in a send of its own, since IRC servers read it with one receive.
        QByteArrayList lineSends;
        for (const QByteArray& l : reply.split('\n'))
            if (!l.isEmpty())
                lineSends << l + '\n';
        QCOMPARE(SendsOn(identd->Sessions()[0]->Sock), lineSends);

        QCOMPARE(requests.size(), std::size_t(lines.size()));
        const QByteArrayList replyLines = reply.split('\n');
        for (qsizetype i = 0; i < lines.size(); ++i) {
            QCOMPARE(requests[i].portPair, lines[i]);
            QCOMPARE(requests[i].reply + "\r", replyLines[i]);
        }
        // The connection stays open for further lines.
        QVERIFY(!c.closedByPeer());
        QCOMPARE(sessions(), std::size_t(1));
        QCOMPARE(lineOf(identd->Sessions()[0]), QByteArray());
    }

    void requestEvent() {
        Client a(listeningPort());
        QTRY_COMPARE(sessions(), std::size_t(1));
        Client b(listeningPort());
        QTRY_COMPARE(sessions(), std::size_t(2));

        watched = &a;
        QVERIFY(a.send("100, 113\r\n"));
        QTRY_COMPARE(requests.size(), std::size_t(1));
        watched = &b;
        QVERIFY(b.send("200 , 113\n"));
        QTRY_COMPARE(requests.size(), std::size_t(2));
        watched = &a;
        QVERIFY(a.send("300,113\r\n"));
        QTRY_COMPARE(requests.size(), std::size_t(3));

        const char* expected[][2] = {{"100, 113", "100, 113 : USERID : UNIX : ALICE"},
                                     {"200 , 113", "200 , 113 : USERID : UNIX : ALICE"},
                                     {"300,113", "300,113 : USERID : UNIX : ALICE"}};
        for (std::size_t i = 0; i < 3; ++i) {
            QCOMPARE(requests[i].portPair, QByteArray(expected[i][0]));
            QCOMPARE(requests[i].ip, QByteArray("127.0.0.1"));
            QCOMPARE(requests[i].reply, QByteArray(expected[i][1]));
            QVERIFY2(requests[i].replyAlreadySent, "the event fired before the reply went out");
        }
    }

    void interleavedClients() {
        Client a(listeningPort());
        Client b(listeningPort());
        QTRY_COMPARE(sessions(), std::size_t(2));
        TSession* sa = identd->Sessions()[0];
        TSession* sb = identd->Sessions()[1];

        QVERIFY(a.send("1, "));
        QTRY_COMPARE(lineOf(sa), QByteArray("1, "));
        QVERIFY(b.send("2, "));
        QTRY_COMPARE(lineOf(sb), QByteArray("2, "));
        QVERIFY(a.send("3\r\n"));
        QVERIFY(b.send("4\n"));

        QTRY_COMPARE(a.received(), QByteArray("1, 3 : USERID : UNIX : ALICE\r\n"));
        QTRY_COMPARE(b.received(), QByteArray("2, 4 : USERID : UNIX : ALICE\r\n"));
        QCOMPARE(requests.size(), std::size_t(2));
    }

    void lineCutOffByClose_data() {
        QTest::addColumn<bool>("abortive");
        QTest::newRow("orderly close") << false;
        QTest::newRow("reset") << true;
    }

    void lineCutOffByClose() {
        QFETCH(bool, abortive);
        Client keep(listeningPort());
        Client c(listeningPort());
        QTRY_COMPARE(sessions(), std::size_t(2));
        TSession* s = identd->Sessions()[1];
        QVERIFY(c.send("6193, 23\r"));
        QTRY_COMPARE(lineOf(s), QByteArray("6193, 23"));
        c.close(abortive);

        QTRY_COMPARE(sessions(), std::size_t(1));
        QVERIFY(requests.empty());
        // The other connection is untouched.
        QVERIFY(keep.send("1, 2\n"));
        QTRY_COMPARE(keep.received(), QByteArray("1, 2 : USERID : UNIX : ALICE\r\n"));
    }

    void lineBound_data() {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<bool>("answered");
        const QByteArray max(999, 'x');
        QTest::newRow("999 bytes, LF") << max + "\n" << true;
        QTest::newRow("999 bytes, CR LF") << max + "\r\n" << true;
        QTest::newRow("999 bytes with CRs between") << QByteArray(500, '\r') + max + "\r\n" << true;
        QTest::newRow("1000 bytes") << max + "x" << false;
        QTest::newRow("1000 bytes, LF") << max + "x\n" << false;
        QTest::newRow("a flood") << QByteArray(200000, 'y') << false;
    }

    void lineBound() {
        QFETCH(QByteArray, sent);
        QFETCH(bool, answered);
        Client other(listeningPort());
        Client c(listeningPort());
        QTRY_COMPARE(sessions(), std::size_t(2));

        const bool allSent = c.send(sent);
        if (answered) {
            const QByteArray line = QByteArray(sent).replace("\r", "").replace("\n", "");
            QVERIFY(allSent);
            QTRY_COMPARE(c.received(), line + " : USERID : UNIX : ALICE\r\n");
            QCOMPARE(requests.size(), std::size_t(1));
            QCOMPARE(sessions(), std::size_t(2));
            return;
        }
        QTRY_VERIFY(c.closedByPeer());
        QCOMPARE(c.received(), QByteArray());
        QCOMPARE(sessions(), std::size_t(1));
        QVERIFY(requests.empty());

        // No stray close of that handle follows: neither the other connection nor a new one,
        // which may get the same descriptor number, is harmed.
        Client next(listeningPort());
        QTRY_COMPARE(sessions(), std::size_t(2));
        QVERIFY(next.send("5, 6\n"));
        QVERIFY(other.send("7, 8\n"));
        QTRY_COMPARE(next.received(), QByteArray("5, 6 : USERID : UNIX : ALICE\r\n"));
        QTRY_COMPARE(other.received(), QByteArray("7, 8 : USERID : UNIX : ALICE\r\n"));
        QVERIFY(!next.closedByPeer());
        QVERIFY(!other.closedByPeer());
    }

    void stopWithOpenConnection() {
        const std::uint16_t port = listeningPort();
        Client open(port);
        QTRY_COMPARE(sessions(), std::size_t(1));

        identd->SetEnabled(false);
        QVERIFY(!identd->Enabled());
        Client refused;
        QVERIFY(!refused.connectTo(port));
        QCOMPARE(refused.error, ECONNREFUSED);

        QVERIFY(open.send("6193, 23\r\n"));
        QTRY_COMPARE(open.received(), QByteArray("6193, 23 : USERID : UNIX : ALICE\r\n"));
        QCOMPARE(requests.size(), std::size_t(1));
        QCOMPARE(requests[0].portPair, QByteArray("6193, 23"));

        // The connection stays across a later start and is still served.
        identd->SetEnabled(true);
        QCOMPARE(sessions(), std::size_t(1));
        QVERIFY(open.send("1, 2\n"));
        QTRY_COMPARE(requests.size(), std::size_t(2));
        open.close();
        QTRY_COMPARE(sessions(), std::size_t(0));
    }

    void portMoves() {
        const std::uint16_t first = listeningPort();
        const std::uint16_t second = FreePort();
        identd->SetPort(second);
        QVERIFY(identd->Enabled());
        QCOMPARE(identd->Port(), second);
        QCOMPARE(listeningPort(), second);
        Client old;
        QVERIFY(!old.connectTo(first));
        Client moved(second);
        QVERIFY(moved.send("1, 2\n"));
        QTRY_COMPARE(moved.received(), QByteArray("1, 2 : USERID : UNIX : ALICE\r\n"));

        // While stopped only the port of the next start changes.
        identd->SetEnabled(false);
        const std::uint16_t third = FreePort();
        identd->SetPort(third);
        QVERIFY(!identd->Enabled());
        QCOMPARE(identd->Port(), third);
        Client early;
        QVERIFY(!early.connectTo(third));
        identd->SetEnabled(true);
        QCOMPARE(listeningPort(), third);
        Client later(third);
        QVERIFY(later.send("3, 4\n"));
        QTRY_COMPARE(later.received(), QByteArray("3, 4 : USERID : UNIX : ALICE\r\n"));
    }

    void portHeld_data() {
        QTest::addColumn<bool>("moving");
        QTest::newRow("enabling") << false;
        QTest::newRow("moving a listening server") << true;
    }

    void portHeld() {
        QFETCH(bool, moving);
        loopback::Fd holder = loopback::HoldPort();
        QVERIFY(holder.Valid());
        const std::uint16_t held = loopback::LocalPort(holder.Get());

        QString message;
        try {
            if (moving) {
                identd->SetPort(held);
            } else {
                identd->SetEnabled(false);
                identd->SetPort(held);
                identd->SetEnabled(true);
            }
        } catch (const ESocketError& e) {
            message = ToQ(e.Message());
        }
        holder.Reset();
        QCOMPARE(message,
                 QStringLiteral("Could not bind socket\rWinsock Error : Address already in uSe"));
        QVERIFY(!identd->Enabled());
        QCOMPARE(identd->Port(), held);

        // The next start tries again.
        identd->SetEnabled(true);
        QVERIFY(identd->Enabled());
    }

    void descriptorsExhausted() {
        const std::uint16_t port = listeningPort();
        Client dropped; // its descriptor is taken before the limit comes down
        const int lowestFree = ::open("/dev/null", O_RDONLY);
        QVERIFY(lowestFree >= 0);
        ::close(lowestFree);

        rlimit saved{};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        rlimit low = saved;
        low.rlim_cur = rlim_t(lowestFree);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &low), 0);
        const int probe = ::open("/dev/null", O_RDONLY);
        const int probeErrno = errno;

        const bool connected = dropped.connectTo(port);
        bool closed = connected && QTest::qWaitFor([&] { return dropped.closedByPeer(); }, 5000);
        ::setrlimit(RLIMIT_NOFILE, &saved);
        QCOMPARE(probe, -1);
        QCOMPARE(probeErrno, EMFILE);
        QVERIFY(connected);
        QVERIFY2(closed, "the connection was not dropped");
        QCOMPARE(dropped.received(), QByteArray());
        QCOMPARE(sessions(), std::size_t(0));
        QVERIFY2(reported.isEmpty(), qPrintable(reported.join(QLatin1Char('|'))));

        // With descriptors back, service goes on.
        Client next(port);
        QVERIFY(next.send("1, 2\n"));
        QTRY_COMPARE(next.received(), QByteArray("1, 2 : USERID : UNIX : ALICE\r\n"));
    }

    void noDescriptorLeak() {
        // Whatever the layer keeps for the whole run is taken by now (the server listens).
        const int before = loopback::OpenDescriptors();
        const std::uint16_t port = listeningPort();
        // A thousand connections in all, every way a client can leave.
        for (int round = 0; round < 250; ++round) {
            // No more at once than the backlog of 5 takes while this thread is not serving.
            std::vector<std::unique_ptr<Client>> batch;
            for (int i = 0; i < 4; ++i)
                batch.push_back(std::make_unique<Client>(port));
            QTRY_COMPARE(sessions(), std::size_t(4));
            QVERIFY(batch[0]->send("1, 2\r\n"));
            QTRY_VERIFY(!batch[0]->received().isEmpty());
            QVERIFY(batch[1]->send("3, 4"));                // cut off
            QVERIFY(batch[2]->send(QByteArray(1200, 'z'))); // over the bound
            QTRY_VERIFY(batch[2]->closedByPeer());
            batch[0]->close();
            batch[1]->close();
            batch[3]->close(true);
            batch.clear();
            QTRY_COMPARE(sessions(), std::size_t(0));
        }
        QCOMPARE(requests.size(), std::size_t(250));
        QTRY_COMPARE(loopback::OpenDescriptors(), before);

        // Destruction closes the connections still open.
        Client a(port);
        Client b(port);
        QTRY_COMPARE(sessions(), std::size_t(2));
        QVERIFY(b.send("half a line"));
        QTRY_COMPARE(lineOf(identd->Sessions()[1]), QByteArray("half a line"));
        identd.reset();
        QVERIFY(a.closedByPeer());
        QVERIFY(b.closedByPeer());
        a.close();
        b.close();
        QCOMPARE(loopback::OpenDescriptors(), before - 1); // less the listening socket
    }
};

QTEST_GUILESS_MAIN(tst_Identd)
#include "tst_identd.moc"
