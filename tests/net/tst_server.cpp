// The listening socket: binding, accepting, the notifications that accepted connections pass
// to the listening component, listening again at once, and the failures of Listen.

#include "net/socket.h"
#include "net/winsock.h"
#include "platform/report.h"
#include "support/loopback.h"

#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <map>
#include <netinet/tcp.h>
#include <thread>

using namespace corvane;
using loopback::Fd;

namespace {

QString Q(const AnsiString& s) {
    return ToQ(s);
}

// The peer's port in host byte order, or 0 when the descriptor has no peer. Seen from an accepted
// socket it is the client's local port, which is how a test pairs the two ends of a connection.
std::uint16_t RemotePort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // Sockets accepted from the dual-stack listener have IPv6 addresses, longer than sockaddr_in.
    // The kernel cuts the result to the given length, and the port lies at the same offset in both
    // structures, so it is still right.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) < 0)
        return 0;
    return ntohs(a.sin_port);
}

void SetReceiveTimeout(int fd) {
    // Whole seconds: the division drops any remainder, and a result of 0 would mean no timeout at
    // all. On Linux the option bounds accept as well as recv.
    const timeval tv{loopback::kTimeoutMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Two connections to one listening component, accepted in order, the peers' ends kept.
struct TwoPeers {
    TServerSocket srv{nullptr};
    // Index 0 belongs to first and index 1 to second, because Open connects them one after the
    // other.
    std::vector<int> accepted;
    Fd first, second;

    // Returns false if either connection fails to arrive in time. The handler captures this, so
    // the object has to stay where it is once Open has run.
    bool Open() {
        srv.OnAccept = [this](TObject*, int) {
            sockaddr_in peer{};
            accepted.push_back(srv.Accept(peer));
        };
        srv.SetListening(true);
        const std::uint16_t port = loopback::LocalPort(srv.Sock());
        first = loopback::ConnectTo(port);
        // The second connection waits until the first has been accepted; otherwise the order in
        // accepted would not be certain. qWaitFor runs the event loop, and that is where OnAccept
        // gets called.
        if (!QTest::qWaitFor([&] { return accepted.size() == 1; }))
            return false;
        second = loopback::ConnectTo(port);
        return QTest::qWaitFor([&] { return accepted.size() == 2; });
    }
};

// Sends data from a thread of its own; the end shuts the connection, so that a send still
// blocked gives up.
class Sender {
public:
    // The descriptor is borrowed: the owner must keep it open until the Sender is gone. The thread
    // works on copies of fd and size and touches no member.
    Sender(int fd, std::size_t size) : FFd(fd) {
        FThread = std::thread([fd, size] {
            const std::string data(size, 'b');
            std::size_t done = 0;
            while (done < size) {
                // MSG_NOSIGNAL turns a send on a broken connection into an error return; without
                // it SIGPIPE would end the whole test program.
                const ssize_t n = ::send(fd, data.data() + done, size - done, MSG_NOSIGNAL);
                if (n <= 0)
                    return;
                // send may take less than it was offered, so the next round goes on from the first
                // byte not yet taken.
                done += std::size_t(n);
            }
        });
    }
    // The order matters: the shutdown makes a blocked send return, and the join after it can then
    // finish. Joining first could wait forever on a peer that has stopped reading.
    ~Sender() {
        ::shutdown(FFd, SHUT_RDWR);
        FThread.join();
    }

private:
    int FFd;
    std::thread FThread;
};

} // namespace

// Qt Test calls the private slots itself: initTestCase once at the start, then init and cleanup
// around each test, and again for each row that a matching _data slot supplies.
class TestServer : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void ListenBindsEphemeralPort();
    void AcceptedConnectionsReportThroughListener_data();
    void AcceptedConnectionsReportThroughListener();
    void MaxPendingIsTheBacklog_data();
    void MaxPendingIsTheBacklog();
    void ListenAgainAtOnce();
    void ListenFailures_data();
    void ListenFailures();
    void ListeningTwiceIsOneSocket();
    void BlockingListener();
    void AcceptWithNothingWaiting();
    void DeleteInsideAccept_data();
    void DeleteInsideAccept();
    void BusyConnectionDoesNotStarveOthers();
    void HandlerLoopDispatchesAnotherConnection();
    void ManyConnectionsReadyAtOnce_data();
    void ManyConnectionsReadyAtOnce();
    void WatchedOnlyWhileWanted();

private:
    // What the exception reporter received during the current row. Tests that expect no exception
    // to escape a handler check that it is empty.
    QStringList FReported;
};

void TestServer::initTestCase() {
    // The layer keeps one spare descriptor once something listens; take it before counting.
    TServerSocket warm(nullptr);
    // The descriptor counts in ListenFailures and ListeningTwiceIsOneSocket would otherwise be one
    // off if either ran first, since the spare would appear between their two readings.
    warm.SetListening(true);
}

void TestServer::init() {
    // Errors left by an earlier test must not leak into this one: ListenFailures expects a message
    // that says no error occurred, and a last error of 0.
    ws::WSASetLastError(0);
    FReported.clear();
    // The reporter captures this, and cleanup replaces it with an empty one after the test.
    SetExceptionReporter([this](const AnsiString& m) { FReported << Q(m); });
}

void TestServer::cleanup() {
    // Events still pending run while this test's reporter is installed, before the next test
    // begins.
    loopback::Spin();
    SetExceptionReporter({});
}

void TestServer::ListenBindsEphemeralPort() {
    TServerSocket srv(nullptr);
    // Port is text, and the default "0" asks the kernel for any free port. The number it picked
    // has to be read back from the socket.
    QCOMPARE(srv.Port, AnsiString("0"));
    QVERIFY(!srv.Listening());
    QCOMPARE(srv.Sock(), INVALID_SOCKET);
    srv.SetListening(true);
    QVERIFY(srv.Listening());
    QVERIFY(srv.Sock() >= 0);

    // One dual-stack socket on any address: IPv6 peers and IPv4 ones alike.
    sockaddr_in6 a{};
    socklen_t len = sizeof a;
    QCOMPARE(::getsockname(srv.Sock(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    QCOMPARE(int(a.sin6_family), AF_INET6);
    QVERIFY(IN6_IS_ADDR_UNSPECIFIED(&a.sin6_addr));
    QVERIFY(ntohs(a.sin6_port) != 0);
    // Starts at the opposite of the expected value, so that a call which wrote nothing could not
    // pass. reuse below starts at 0 for the same reason.
    int v6only = 1;
    len = sizeof v6only;
    QCOMPARE(::getsockopt(srv.Sock(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len), 0);
    QCOMPARE(v6only, 0);
    int reuse = 0;
    len = sizeof reuse;
    QCOMPARE(::getsockopt(srv.Sock(), SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
    // This option is what lets ListenAgainAtOnce bind a port on which old connections linger.
    QVERIFY(reuse != 0);
    QVERIFY(loopback::ConnectTo(ntohs(a.sin6_port)).Valid());
    QVERIFY(loopback::ConnectTo6(ntohs(a.sin6_port)).Valid());
}

void TestServer::AcceptedConnectionsReportThroughListener_data() {
    QTest::addColumn<int>("peers");
    QTest::addColumn<bool>("stopAfterAccept");

    QTest::newRow("one peer") << 1 << false;
    QTest::newRow("three peers waiting at once") << 3 << false;
    QTest::newRow("listening stopped after the accept") << 1 << true;
}

void TestServer::AcceptedConnectionsReportThroughListener() {
    QFETCH(int, peers);
    QFETCH(bool, stopAfterAccept);
    TServerSocket srv(nullptr);
    // SendLine ends its text with this character, so "reply" reaches the peer as the six bytes
    // "reply\n".
    srv.TerminationChar = '\n';
    QStringList info;
    std::vector<int> accepted;
    std::map<int, std::string> got;
    std::map<int, int> closes;
    srv.OnInfo = [&](TObject* sender, TInfoType code) {
        // A failing QCOMPARE inside a handler marks the test as failed but leaves just the
        // handler, not the test function.
        QCOMPARE(sender, &srv);
        info << QString::number(int(code));
    };
    srv.OnAccept = [&](TObject* sender, int sock) {
        QCOMPARE(sender, &srv);
        QCOMPARE(sock, srv.Sock());
        sockaddr_in peer{};
        const int s = srv.Accept(peer);
        // The listener is an IPv6 socket, yet Accept hands back a plain IPv4 address for an IPv4
        // peer, not the mapped IPv6 form.
        QCOMPARE(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        QCOMPARE(ntohs(peer.sin_port), RemotePort(s));
        QCOMPARE(Q(srv.PeerAddress(s)), QStringLiteral("127.0.0.1"));
        accepted.push_back(s);
    };
    srv.OnRead = [&](TObject* sender, int sock) {
        QCOMPARE(sender, &srv);
        char ch;
        // Takes one byte and leaves the rest, so the notification has to come again for what is
        // still unread: "id\r\n" needs four calls.
        srv.RecvBuf(sock, &ch, 1);
        got[sock].push_back(ch);
        if (ch == '\n')
            srv.SendLine(sock, "reply");
    };
    srv.OnClose = [&](TObject* sender, int sock) {
        QCOMPARE(sender, &srv);
        ++closes[sock];
        srv.CloseSocket(sock);
    };
    srv.SetListening(true);
    const std::uint16_t port = loopback::LocalPort(srv.Sock());

    std::vector<Fd> conns;
    // The loop does not turn between these connects, so in the three-peer row all of them wait in
    // the backlog together.
    for (int i = 0; i < peers; ++i)
        conns.push_back(loopback::ConnectTo(port));
    QTRY_COMPARE(int(accepted.size()), peers);
    if (stopAfterAccept) {
        // Stopping closes the listening socket alone. The checks below then show that the accepted
        // connection still reads, answers and reports its end through the component.
        srv.SetListening(false);
        QVERIFY(!loopback::ConnectTo(port).Valid());
    }
    // The order of accepted is not relied on; ports link each client to its accepted socket. The
    // size check catches two sockets falling on one port, as they would if RemotePort returned 0.
    std::map<std::uint16_t, int> byPeerPort;
    for (const int s : accepted)
        byPeerPort[RemotePort(s)] = s;
    QCOMPARE(int(byPeerPort.size()), peers);

    for (Fd& c : conns) {
        const int s = byPeerPort.at(loopback::LocalPort(c.Get()));
        QCOMPARE(::send(c.Get(), "id\r\n", 4, 0), 4);
        QTRY_COMPARE(got[s], std::string("id\r\n"));
        QCOMPARE(loopback::ReadExactly(c.Get(), 6), std::string("reply\n"));
        // Closing the client's end is what brings the OnClose call for its accepted socket.
        c.Reset();
        QTRY_COMPARE(closes[s], 1);
    }
    // A second close notification would have shown up by now, so the counts are compared once
    // more.
    loopback::Spin();
    for (const int s : accepted)
        QCOMPARE(closes[s], 1);
    // OnInfo reports one 4 per peer and later one 3 per peer, with nothing for the bytes read. All
    // accepts precede the first close, so three peers give 4 4 4 3 3 3.
    QStringList expected;
    for (int i = 0; i < peers; ++i)
        expected << QStringLiteral("4");
    for (int i = 0; i < peers; ++i)
        expected << QStringLiteral("3");
    QCOMPARE(info, expected);
    QVERIFY(FReported.isEmpty());
}

void TestServer::MaxPendingIsTheBacklog_data() {
    QTest::addColumn<int>("maxPending"); // -1: as created
    QTest::addColumn<int>("backlog");

    QTest::newRow("as created") << -1 << 5;
    QTest::newRow("1") << 1 << 1;
    QTest::newRow("17") << 17 << 17;
}

void TestServer::MaxPendingIsTheBacklog() {
    QFETCH(int, maxPending);
    QFETCH(int, backlog);
    // For a listening socket the kernel reports its backlog in tcpi_sacked.
    auto backlogOf = [](int fd) {
        tcp_info ti{};
        socklen_t len = sizeof ti;
        // -1 on failure cannot be mistaken for any backlog in the table.
        return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0 ? int(ti.tcpi_sacked) : -1;
    };
    TServerSocket srv(nullptr);
    QCOMPARE(srv.MaxPending, 5);
    if (maxPending >= 0)
        srv.MaxPending = maxPending;
    srv.SetListening(true);
    QCOMPARE(backlogOf(srv.Sock()), backlog);

    // A change takes effect at the next Listen.
    srv.MaxPending = 3;
    // The open socket keeps its old queue length: in the last row MaxPending is 3 here while the
    // kernel still reports 17.
    QCOMPARE(backlogOf(srv.Sock()), backlog);
    srv.SetListening(false);
    srv.SetListening(true);
    QCOMPARE(backlogOf(srv.Sock()), 3);
}

void TestServer::ListenAgainAtOnce() {
    TServerSocket srv(nullptr);
    std::vector<int> accepted;
    int closes = 0;
    srv.OnAccept = [&](TObject*, int) {
        sockaddr_in peer{};
        accepted.push_back(srv.Accept(peer));
    };
    srv.OnClose = [&](TObject*, int) { ++closes; };
    srv.SetListening(true);
    const std::uint16_t port = loopback::LocalPort(srv.Sock());

    // A connection that this side closes first lingers in TIME_WAIT on the port.
    Fd peer = loopback::ConnectTo(port);
    const std::uint16_t peerPort = loopback::LocalPort(peer.Get());
    QTRY_COMPARE(accepted.size(), std::size_t(1));
    // The side that sends its end first is the one left in TIME_WAIT. Shutting down the accepted
    // socket before the peer closes puts that state on the listener's port.
    QCOMPARE(::shutdown(accepted[0], SHUT_WR), 0);
    QVERIFY(loopback::WaitFor(peer.Get(), POLLIN));
    char b;
    // A result of 0 proves that the peer has seen the end, so its own close below comes second.
    QCOMPARE(::recv(peer.Get(), &b, 1, 0), ssize_t(0));
    peer.Reset();
    QTRY_COMPARE(closes, 1);
    // Linux lists TCP states as hexadecimal numbers, and 06 is TIME_WAIT. Waiting for it makes
    // sure that the port really is in the awkward state before listening again.
    QTRY_COMPARE(loopback::TcpStates(port, peerPort), QList<QByteArray>{"06"});
    // And one that is still open.
    Fd open = loopback::ConnectTo(port);
    QTRY_COMPARE(accepted.size(), std::size_t(2));

    srv.SetListening(false);
    QVERIFY(!srv.Listening());
    QCOMPARE(srv.Sock(), INVALID_SOCKET);
    // The number is set explicitly, since the default "0" would get some other free port and prove
    // nothing about using this one again.
    srv.Port = std::to_string(port);
    srv.SetListening(true);
    QVERIFY(srv.Listening());
    QCOMPARE(loopback::LocalPort(srv.Sock()), port);
    Fd again = loopback::ConnectTo(port);
    QVERIFY(again.Valid());
    // The OnAccept handler survives the stop and restart, so the new socket reports through it as
    // before.
    QTRY_COMPARE(accepted.size(), std::size_t(3));
    // OnClose above just counts, which leaves all three accepted sockets for the test to close.
    for (int s : accepted)
        srv.CloseSocket(s);
    QVERIFY(FReported.isEmpty());
}

void TestServer::ListenFailures_data() {
    QTest::addColumn<QString>("port"); // %1: a port another socket listens on
    QTest::addColumn<bool>("conversion");
    QTest::addColumn<QString>("message");

    const QString inUse =
        QStringLiteral("Could not bind socket\rWinsock Error : Address already in uSe");
    QTest::newRow("port in use") << QStringLiteral("%1") << false << inUse;
    // Only the low 16 bits of the number count: with the other listener on 40000 the text is
    // 105536, which comes down to 40000 again and so meets the same conflict.
    QTest::newRow("port in use, above 65535") << QStringLiteral("65536+%1") << false << inUse;
    QTest::newRow("empty port")
        << QString() << false
        << QStringLiteral("No port specified to listen on\rWinsock Error : No error occurd");
    // Text that is no number raises EConvertError, not ESocketError; the conversion column tells
    // the two apart.
    QTest::newRow("port no number")
        << QStringLiteral("abc") << true << QStringLiteral("'abc' is not a valid integer value");
}

void TestServer::ListenFailures() {
    QFETCH(QString, port);
    QFETCH(bool, conversion);
    QFETCH(QString, message);
    loopback::Listener other;
    QString text = port;
    if (port == QStringLiteral("%1"))
        text = QString::number(other.Port());
    else if (port.startsWith(QStringLiteral("65536+")))
        text = QString::number(65536 + other.Port());

    // Counted after the other listener has opened, so its socket is part of the baseline.
    const int before = loopback::OpenDescriptors();
    const std::size_t registered = ws::RegisteredCount();
    TServerSocket srv(nullptr);
    srv.Port = FromQ(text);
    QString caught;
    bool wasConversion = false;
    try {
        // If nothing is thrown, caught stays empty and the comparison with the message fails.
        srv.SetListening(true);
    } catch (const EConvertError& e) {
        caught = Q(e.Message());
        wasConversion = true;
    } catch (const ESocketError& e) {
        caught = Q(e.Message());
    }
    QCOMPARE(caught, message);
    QCOMPARE(wasConversion, conversion);
    // A failed Listen must leave no trace: no listening state, no descriptor, no registration.
    QVERIFY(!srv.Listening());
    QCOMPARE(srv.Sock(), INVALID_SOCKET);
    QCOMPARE(loopback::OpenDescriptors(), before);
    QCOMPARE(ws::RegisteredCount(), registered);
    // The last error reads 0 afterwards even when the bind itself failed; the reason is found in
    // the exception's message.
    QCOMPARE(ws::WSAGetLastError(), 0);
}

void TestServer::ListeningTwiceIsOneSocket() {
    const int before = loopback::OpenDescriptors();
    const std::size_t registered = ws::RegisteredCount();
    // On the heap, so that the moment of destruction can be chosen and the counts compared around
    // it.
    auto* srv = new TServerSocket(nullptr);
    srv->SetListening(false); // not listening: nothing to do
    QCOMPARE(loopback::OpenDescriptors(), before);

    srv->SetListening(true);
    const int sock = srv->Sock();
    // Must keep the socket that is already there. A second one would show as a new descriptor or
    // as one registration too many.
    srv->SetListening(true);
    QCOMPARE(srv->Sock(), sock);
    QVERIFY(srv->Listening());
    QCOMPARE(loopback::OpenDescriptors(), before + 1);
    QCOMPARE(ws::RegisteredCount(), registered + 1);

    srv->SetListening(false);
    srv->SetListening(false);
    QVERIFY(!srv->Listening());
    QCOMPARE(srv->Sock(), INVALID_SOCKET);
    QCOMPARE(loopback::OpenDescriptors(), before);
    QCOMPARE(ws::RegisteredCount(), registered);

    // Destroying a listening component closes its socket.
    srv->SetListening(true);
    QCOMPARE(loopback::OpenDescriptors(), before + 1);
    delete srv;
    QCOMPARE(loopback::OpenDescriptors(), before);
    QCOMPARE(ws::RegisteredCount(), registered);
}

void TestServer::BlockingListener() {
    TServerSocket srv(nullptr);
    srv.Blocking = true;
    // One counter serves all four handlers, because a blocking component is expected to call none
    // of them.
    int events = 0;
    srv.OnInfo = [&](TObject*, TInfoType) { ++events; };
    srv.OnAccept = [&](TObject*, int) { ++events; };
    srv.OnRead = [&](TObject*, int) { ++events; };
    srv.OnClose = [&](TObject*, int) { ++events; };
    const std::size_t registered = ws::RegisteredCount();
    srv.SetListening(true);
    QVERIFY(srv.Listening());
    // A blocking listener is not registered for notifications, so connections wait in the kernel
    // until Accept is called.
    QCOMPARE(ws::RegisteredCount(), registered);
    SetReceiveTimeout(srv.Sock()); // bounds the waiting accepts below
    const std::uint16_t port = loopback::LocalPort(srv.Sock());

    // A connection made before Accept is called.
    Fd first = loopback::ConnectTo(port);
    QCOMPARE(::send(first.Get(), "hi", 2, 0), 2);
    loopback::Spin();
    QCOMPARE(events, 0);
    sockaddr_in peer{};
    int s1 = srv.Accept(peer);
    QVERIFY(s1 >= 0);
    QCOMPARE(ntohs(peer.sin_port), loopback::LocalPort(first.Get()));
    QCOMPARE(Q(srv.PeerAddress(s1)), QStringLiteral("127.0.0.1"));
    // Bounds the receive below, which blocks too.
    SetReceiveTimeout(s1);
    char buf[2];
    QCOMPARE(srv.RecvBuf(s1, buf, 2), 2);
    QCOMPARE(QByteArray(buf, 2), QByteArray("hi"));

    // Accept waits for a connection that is made while it waits.
    Fd second;
    // The thread writes second by reference, so second may be read only after the join.
    std::thread connector([&] { second = loopback::ConnectTo(port); });
    int s2 = -1;
    // The exception is held back so that the join is always reached: destroying a thread that can
    // still be joined ends the program. On failure s2 stays -1, and the check after the join
    // reports it.
    try {
        s2 = srv.Accept(peer);
    } catch (const ESocketError&) {
    }
    connector.join();
    QVERIFY(s2 >= 0);
    QCOMPARE(ntohs(peer.sin_port), loopback::LocalPort(second.Get()));
    first.Reset();
    second.Reset();
    loopback::Spin();
    QCOMPARE(events, 0);
    srv.CloseSocket(s1);
    srv.CloseSocket(s2);
}

void TestServer::AcceptWithNothingWaiting() {
    TServerSocket srv(nullptr);
    int accepts = 0;
    srv.SetListening(true);
    sockaddr_in peer{};
    // This listener does not block, so with nothing waiting Accept throws at once. QFAIL leaves
    // the test if it returns instead.
    try {
        srv.Accept(peer);
        QFAIL("accepted with nothing waiting");
    } catch (const ESocketError& e) {
        QCOMPARE(Q(e.Message()),
                 QStringLiteral("Could not perform Accept\rWinsock Error : Operation would block"));
    }
    // The failed accept leaves the notifications as they were.
    int s = -1;
    srv.OnAccept = [&](TObject*, int) {
        ++accepts;
        s = srv.Accept(peer);
    };
    // The handler was set after the failed accept; being called for this connection shows that the
    // registration is still in force.
    const Fd c = loopback::ConnectTo(loopback::LocalPort(srv.Sock()));
    QTRY_COMPARE(accepts, 1);
    QVERIFY(s >= 0);
    srv.CloseSocket(s);
}

void TestServer::DeleteInsideAccept_data() {
    QTest::addColumn<bool>("inInfo");
    QTest::newRow("OnInfo(itAccept)") << true;
    QTest::newRow("OnAccept, after accepting") << false;
}

void TestServer::DeleteInsideAccept() {
    QFETCH(bool, inInfo);
    // Lives on the test's stack, outside the component, so what the handlers record can still be
    // read after the component is gone.
    struct State {
        TServerSocket* srv = nullptr;
        bool inInfo = false;
        bool deleted = false;
        int accepted = -1;
        void Kill() {
            deleted = true;
            delete srv;
            srv = nullptr;
        }
    } st;
    st.inInfo = inInfo;
    st.srv = new TServerSocket(nullptr);
    // The handlers capture this plain pointer. Their closures are destroyed along with the
    // component, while the State it points to stays valid.
    State* s = &st;
    // Each handler calls Kill last: it is destroyed with the component.
    st.srv->OnInfo = [s](TObject*, TInfoType code) {
        if (s->inInfo && code == itAccept)
            s->Kill();
    };
    st.srv->OnAccept = [s](TObject*, int) {
        sockaddr_in peer{};
        // Stored before Kill, since srv is null afterwards and the socket could no longer be
        // accepted through it.
        s->accepted = s->srv->Accept(peer);
        s->Kill();
    };
    st.srv->SetListening(true);
    const std::uint16_t port = loopback::LocalPort(st.srv->Sock());
    Fd c = loopback::ConnectTo(port);
    QTRY_VERIFY(st.deleted);
    // When OnInfo deletes the component, OnAccept must not follow, so accepted stays -1. In the
    // other row a descriptor has been stored.
    QCOMPARE(st.accepted >= 0, !inInfo);
    // More happens on the connection; nobody is there to tell.
    QCOMPARE(::send(c.Get(), "x", 1, 0), 1);
    c.Reset();
    loopback::Spin();
    QVERIFY(!loopback::ConnectTo(port).Valid());
    // With its component gone, the accepted socket is closed through the ws layer directly.
    if (st.accepted >= 0)
        ws::CloseSocket(st.accepted);
    QVERIFY(FReported.isEmpty());
}

void TestServer::BusyConnectionDoesNotStarveOthers() {
    TwoPeers two;
    QVERIFY(two.Open());
    const int busy = two.accepted[0], quiet = two.accepted[1];
    std::map<int, std::size_t> got;
    std::size_t busyAtSend = 0, busyAtQuiet = 0;
    two.srv.OnRead = [&](TObject*, int sock) {
        char ch;
        two.srv.RecvBuf(sock, &ch, 1);
        const std::size_t n = ++got[sock];
        // n grows by one per call, so the equality holds once and a single "q" is sent.
        if (sock == busy && n == ws::kReceiveChunk / 2) {
            // Well inside a wake-up's batch of the busy connection, the other one speaks.
            busyAtSend = n;
            ::send(two.second.Get(), "q", 1, MSG_NOSIGNAL);
        }
        if (sock == quiet)
            busyAtQuiet = got[busy];
    };

    const int room = 4 << 20;
    ::setsockopt(busy, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    ::setsockopt(two.first.Get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    constexpr std::size_t kSize = 4 << 20;
    // Declared after two, and so destroyed before it: the shutdown and the join happen while the
    // descriptor is still open.
    const Sender sender(two.first.Get(), kSize);
    // Much more than one receive takes waits before the loop turns.
    const QDeadlineTimer deadline(loopback::kTimeoutMs);
    // Sleeps without running the event loop, so the bytes pile up in the kernel unread and the
    // first wake-up finds far more than a single receive can take.
    while (loopback::KernelUnread(busy) < int(4 * ws::kReceiveChunk) && !deadline.hasExpired())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    QVERIFY(loopback::KernelUnread(busy) >= int(4 * ws::kReceiveChunk));

    QTRY_COMPARE(got[quiet], std::size_t(1));
    QVERIFY(busyAtSend > 0);
    // The quiet one waited for the rest of that batch and perhaps one more, no longer.
    QVERIFY2(busyAtQuiet <= busyAtSend + 2 * ws::kReceiveChunk,
             QByteArray::number(qulonglong(busyAtQuiet)).constData());
    // One handler call per byte makes 4194304 calls, hence a longer limit than the usual one.
    QTRY_COMPARE_WITH_TIMEOUT(got[busy], kSize, 20000);
    QVERIFY(FReported.isEmpty());
}

void TestServer::HandlerLoopDispatchesAnotherConnection() {
    TwoPeers two;
    QVERIFY(two.Open());
    const int outer = two.accepted[0], inner = two.accepted[1];
    std::map<int, std::string> got;
    int depth = 0, innerDepth = 0;
    two.srv.OnRead = [&](TObject*, int sock) {
        // Counts the OnRead calls now on the stack; above 1 means a handler is running inside
        // another's loop.
        ++depth;
        char ch;
        two.srv.RecvBuf(sock, &ch, 1);
        got[sock].push_back(ch);
        if (sock == inner)
            innerDepth = depth;
        // Reached once, at the "b" of "abcdef", while later bytes of this connection are still to
        // come.
        if (sock == outer && got[sock].size() == 2) {
            // Its own loop, in which the other connection's bytes are dispatched.
            ::send(two.second.Get(), "xyz", 3, MSG_NOSIGNAL);
            QEventLoop loop;
            QTimer poll;
            const QDeadlineTimer deadline(loopback::kTimeoutMs);
            // Checks every millisecond whether the inner bytes have come. The deadline ends the
            // nested loop if they are not dispatched there, so the test fails instead of hanging.
            QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
                if (got[inner].size() == 3 || deadline.hasExpired())
                    loop.quit();
            });
            poll.start(1);
            loop.exec();
        }
        --depth;
    };

    QCOMPARE(::send(two.first.Get(), "abcdef", 6, MSG_NOSIGNAL), 6);
    // The nested loop must neither lose nor reorder the bytes of the connection whose handler was
    // interrupted.
    QTRY_COMPARE(got[outer], std::string("abcdef"));
    QCOMPARE(got[inner], std::string("xyz"));
    QCOMPARE(innerDepth, 2); // inside the outer handler
    // Both go on as usual afterwards.
    QCOMPARE(::send(two.second.Get(), "!", 1, MSG_NOSIGNAL), 1);
    QCOMPARE(::send(two.first.Get(), "?", 1, MSG_NOSIGNAL), 1);
    QTRY_COMPARE(got[inner], std::string("xyz!"));
    QTRY_COMPARE(got[outer], std::string("abcdef?"));
    QVERIFY(FReported.isEmpty());
}

void TestServer::ManyConnectionsReadyAtOnce_data() {
    QTest::addColumn<int>("connections");
    QTest::addColumn<bool>("closesPartner");
    QTest::newRow("one") << 1 << false;
    // A wake-up takes 64 ready sockets: the rest must come at the next ones.
    QTest::newRow("more than three wake-ups take") << 3 * 64 + 1 << false;
    // Partners close each other, mostly inside one batch; the number of a socket closed there
    // is taken again by the next accept.
    QTest::newRow("handlers close sockets ready in the same batch") << 3 * 64 + 1 << true;
}

void TestServer::ManyConnectionsReadyAtOnce() {
    QFETCH(int, connections);
    QFETCH(bool, closesPartner);
    const std::size_t registered = ws::RegisteredCount();
    TServerSocket srv(nullptr);
    // All connections are made before the loop turns, so the backlog has to hold every one of them
    // at once.
    srv.MaxPending = connections + 1;
    std::vector<int> accepted;
    srv.OnAccept = [&](TObject*, int) {
        sockaddr_in peer{};
        accepted.push_back(srv.Accept(peer));
    };
    std::map<int, int> reads;   // by socket
    std::map<int, int> partner; // accepted in pairs
    int closedOthers = 0;
    Fd late;
    srv.OnRead = [&](TObject*, int sock) {
        char ch;
        srv.RecvBuf(sock, &ch, 1);
        ++reads[sock];
        srv.SendLine(sock, "y");
        // Closes through a copy, so that sock keeps the number for the lookups below.
        int self = sock;
        srv.CloseSocket(self);
        const auto p = partner.find(sock);
        // Entries are erased as sockets close, so the second lookup makes sure that the partner is
        // still open and does not get closed twice.
        if (closesPartner && p != partner.end() && partner.count(p->second)) {
            // Copied out before the erase. Removing the partner's entry leaves p valid, since a
            // map erase invalidates just the erased element.
            int other = p->second;
            partner.erase(other);
            srv.CloseSocket(other);
            ++closedOthers;
            if (!late.Valid()) // takes a number just given up, while the batch goes on
                late = loopback::ConnectTo(loopback::LocalPort(srv.Sock()));
        }
        partner.erase(sock);
    };
    srv.SetListening(true);
    const std::uint16_t port = loopback::LocalPort(srv.Sock());
    std::vector<Fd> peers;
    for (int i = 0; i < connections; ++i) {
        peers.push_back(loopback::ConnectTo(port));
        QVERIFY(peers.back().Valid());
    }
    QTRY_COMPARE(accepted.size(), std::size_t(connections));
    // With 193 sockets this makes 96 pairs; at i = 192 there is no next element, and the last
    // socket stays without a partner.
    for (std::size_t i = 0; i + 1 < accepted.size(); i += 2) {
        partner[accepted[i]] = accepted[i + 1];
        partner[accepted[i + 1]] = accepted[i];
    }
    // All of them ready before the loop turns again.
    for (const Fd& peer : peers)
        QCOMPARE(::send(peer.Get(), "x", 1, MSG_NOSIGNAL), 1);

    // A connection ends in one of two ways: its byte was read or its partner closed it. late sends
    // nothing, so a number it takes over adds no read.
    QTRY_COMPARE(int(reads.size()) + closedOthers, connections);
    loopback::Spin();
    // Every peer has its whole story in its kernel by now: an answer and the end, or the end.
    int answered = 0, dropped = 0;
    for (const Fd& peer : peers) {
        std::string got;
        char buf[16];
        ssize_t n;
        while ((n = ::recv(peer.Get(), buf, sizeof buf, MSG_DONTWAIT)) > 0)
            got.append(buf, std::size_t(n));
        // 0 is an orderly end. A reset, or an end that has not arrived yet, would give -1, so a
        // socket closed by its partner must not reset its peer.
        QCOMPARE(n, ssize_t(0));
        QVERIFY2(got.empty() || got == std::string("y") + srv.TerminationChar,
                 QByteArray::fromStdString(got).toHex().constData());
        ++(got.empty() ? dropped : answered);
    }
    QCOMPARE(dropped, closedOthers);
    // At least one of each pair answers, and so does the one without a partner: for 193 that is 96
    // + 1 = 97.
    QVERIFY(answered >= (connections + 1) / 2);
    if (!closesPartner)
        QCOMPARE(answered, connections);
    // A second read under one number would mean that a notification for a closed socket reached
    // the handler.
    for (const auto& [sock, n] : reads)
        QCOMPARE(n, 1);
    QCOMPARE(int(reads.size()), answered);
    if (late.Valid())
        QTRY_COMPARE(int(accepted.size()), connections + 1);
    loopback::Spin();
    QVERIFY(FReported.isEmpty());
    if (late.Valid()) {
        // late was accepted after all the others, so its socket is the last in the list and the
        // one still open.
        int last = accepted.back();
        srv.CloseSocket(last);
    }
    srv.SetListening(false);
    // Every registration has been undone, including those of sockets closed in the middle of a
    // batch.
    QCOMPARE(ws::RegisteredCount(), registered);
}

void TestServer::WatchedOnlyWhileWanted() {
    TwoPeers two;
    QVERIFY(two.Open());
    const int s = two.accepted[0];
    int reads = 0;
    // While this is false the handler returns without receiving, which leaves the data in the
    // kernel.
    bool receive = false;
    two.srv.OnRead = [&](TObject*, int sock) {
        ++reads;
        char ch;
        if (receive)
            two.srv.RecvBuf(sock, &ch, 1);
    };
    loopback::Spin();
    QVERIFY(loopback::Watched(s, QSocketNotifier::Read));
    QVERIFY(!loopback::Watched(s, QSocketNotifier::Write));

    // The owner leaves the byte where it is: no more notifications until it receives.
    QCOMPARE(::send(two.first.Get(), "ab", 2, MSG_NOSIGNAL), 2);
    QTRY_COMPARE(reads, 1);
    loopback::Spin();
    // A notification repeated for the same unread bytes would keep the loop busy for as long as
    // the owner does not receive.
    QCOMPARE(reads, 1);
    QVERIFY(!loopback::Watched(s, QSocketNotifier::Read));

    // Output the kernel cannot take yet is watched for until it is gone.
    const int small = 4096;
    ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(two.first.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // 262144 bytes against buffers asked to be 4096: the kernel takes a small part, and the rest
    // must queue in the ws layer.
    const AnsiString line(std::string(256 * 1024, 'z'));
    two.srv.SendLine(s, line);
    QVERIFY(ws::QueuedBytes(s) > 0);
    QVERIFY(loopback::Watched(s, QSocketNotifier::Write));
    std::size_t drained = 0;
    char buf[65536];
    // If the queue stopped moving, recv would fail after the timeout and the check on n would end
    // the loop.
    SetReceiveTimeout(two.first.Get());
    // The extra byte is the termination character that SendLine adds, 262145 in all.
    while (drained < line.size() + 1) {
        const ssize_t n = ::recv(two.first.Get(), buf, sizeof buf, 0);
        QVERIFY(n > 0);
        drained += std::size_t(n);
        // The loop has to turn between receives, because that is when queued bytes move on into
        // the room just made.
        loopback::Spin(2);
    }
    QTRY_COMPARE(ws::QueuedBytes(s), std::size_t(0));
    loopback::Spin();
    QVERIFY(!loopback::Watched(s, QSocketNotifier::Write));

    // Once the owner receives again, the rest comes and the socket is watched again.
    receive = true;
    char ch;
    // Takes "a" outside any handler; this receive starts the notifications again, and "b" then
    // arrives through OnRead as the second read.
    QCOMPARE(two.srv.RecvBuf(s, &ch, 1), 1);
    QTRY_COMPARE(reads, 2);
    QTRY_VERIFY(loopback::Watched(s, QSocketNotifier::Read));

    // A cancelled registration leaves nothing watching, though data waits.
    QCOMPARE(ws::WSAAsyncSelect(s, two.srv.WindowHandle(), 0, 0), 0);
    QCOMPARE(::send(two.first.Get(), "c", 1, MSG_NOSIGNAL), 1);
    // Makes sure the byte has arrived, so that the unchanged count below means no notification and
    // not merely no data.
    QVERIFY(loopback::WaitFor(s, POLLIN));
    loopback::Spin();
    QCOMPARE(reads, 2);
    QVERIFY(!loopback::Watched(s, QSocketNotifier::Read));
    QVERIFY(FReported.isEmpty());
}

// Runs with a QCoreApplication: socket notifiers and timers need an event loop but no display.
QTEST_GUILESS_MAIN(TestServer)
#include "tst_server.moc"
